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

// 1.0.0.6 is announced and kept, 1.0.0.4 goes.
const Outcome kKeeping6 =
    started().removing({"1.0.0.4"}).keeping_for_update("1.0.0.6");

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

    // The announced version is the one its Path resolves to as the system
    // resolves names: Windows drops a name's trailing dots and blanks.  A
    // Path that resolves to no version directory keeps everything.
    row("AnnouncementWithTrailingDot")
        .also_holding({"1.0.0.6/app{exe}"})
        .announcing(config_for("1.0.0.6", "1.0.0.6.", "app{exe}"))
        .expect(kNothingRemoved)
        .on_windows_expect(kKeeping6),
    row("AnnouncementWithTrailingBlank")
        .also_holding({"1.0.0.6/app{exe}"})
        .announcing(config_for("1.0.0.6", "1.0.0.6 ", "app{exe}"))
        .expect(kNothingRemoved)
        .on_windows_expect(kKeeping6),
    row("AnnouncementThroughDot")
        .also_holding({"1.0.0.6/app{exe}"})
        .announcing(config_for("1.0.0.6", "./1.0.0.6", "app{exe}"))
        .expect(kKeeping6),
    row("AnnouncementThroughParent")
        .also_holding({"1.0.0.6/app{exe}", "x/"})
        .announcing(config_for("1.0.0.6", "x/../1.0.0.6", "app{exe}"))
        .expect(kKeeping6),
    row("AnnouncementThroughALink")
        .also_holding({"1.0.0.6/app{exe}", "current -> 1.0.0.6"})
        .announcing(config_for("1.0.0.6", "current", "app{exe}"))
        .expect(kKeeping6),
    row("AnnouncementOfAPlainDirectory")
        .also_holding({"1.0.0.6/app{exe}", "data/"})
        .announcing(config_for("1.0.0.6", "data", "app{exe}"))
        .expect(kNothingRemoved),
    row("AnnouncementBelowAVersion")
        .also_holding({"1.0.0.6/sub/"})
        .announcing(config_for("1.0.0.6", "1.0.0.6/sub", "app{exe}"))
        .expect(kNothingRemoved),
    row("AnnouncementAbsolute")
        .also_holding({"1.0.0.6/app{exe}"})
        .announcing(config_for("1.0.0.6", "{install}/1.0.0.6", "app{exe}"))
        .expect(kNothingRemoved),
    row("AnnouncementPathEmpty")
        .also_holding({"1.0.0.6/app{exe}"})
        .announcing(config_for("1.0.0.6", "", "app{exe}"))
        .expect(kNothingRemoved),
    row("AnnouncementIsADanglingLink")
        .also_holding({"kivo.xml.new -> none"})
        .expect(kNothingRemoved),
    // Wine shows a Unix link to a file as the file itself; Windows shows a
    // symbolic link as one, which is refused there too.
    row("AnnouncementIsALink")
        .native_only()
        .also_holding({"kivo.xml.new -> kivo.xml"})
        .expect(kNothingRemoved),
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(UpdateCases, EndToEnd,
                         testing::ValuesIn(kUpdateCases), case_name);
