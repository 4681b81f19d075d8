// SPDX-License-Identifier: Apache-2.0
// The end-to-end cases of an update under way: kivo.xml.new names the
// version being copied, before kivo.xml is replaced by it.

#include <string>

#include "e2e/harness.h"

namespace {

const std::string kAnnouncing6 = config_for("1.0.0.6", "1.0.0.6", "app{exe}");

// kivo.xml.new is there but says nothing that can be trusted: nothing is
// removed, and the configured program starts all the same.
const Outcome kNothingRemoved = started().logging_early(
    "[warning] kivo.xml.new unreadable, nothing removed!");

const Case kUpdateCases[] = {
    // The announced version stays, copied whole or in part; the others go.
    row("UpdateAnnouncedAndCopied")
        .also_holding({"1.0.0.3/app{exe}", "1.0.0.6/app{exe}", "1.0.0.6/lib"})
        .announcing(kAnnouncing6)
        .expect(started()
                    .removing({"1.0.0.3", "1.0.0.4"})
                    .keeping_for_update("1.0.0.6")),
    row("UpdateAnnouncedHalfCopied")
        .also_holding({"1.0.0.6/lib"})
        .announcing(kAnnouncing6)
        .expect(started().removing({"1.0.0.4"}).keeping_for_update("1.0.0.6")),
    // Going back to a version that was about to go.
    row("UpdateAnnouncesAStaleVersion")
        .announcing(config_for("1.0.0.4", "1.0.0.4", "app{exe}"))
        .expect(started().keeping_for_update("1.0.0.4")),
    row("UpdateAnnouncesTheConfiguredVersion")
        .announcing(config_for("1.0.0.5", "1.0.0.5", "app{exe}"))
        .expect(kStarted),
    row("AnnouncementHalfWritten")
        .announcing("<KivoInfo><VersionInfo Version=\"1.0.0.6\" Pa")
        .expect(kNothingRemoved),
    row("AnnouncementWithoutFile")
        .announcing(config_for("1.0.0.6", "1.0.0.6", nullptr))
        .expect(kNothingRemoved),
    row("AnnouncementNamesNoVersion")
        .announcing(config_for("1.0.0.6", "..", "app{exe}"))
        .expect(kNothingRemoved),
    row("AnnouncementIsADirectory")
        .also_holding({"kivo.xml.new/"})
        .expect(kNothingRemoved),
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(UpdateCases, EndToEnd,
                         testing::ValuesIn(kUpdateCases), case_name);
