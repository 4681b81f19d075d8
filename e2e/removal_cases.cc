// SPDX-License-Identifier: Apache-2.0
// The end-to-end cases of removing a stale version: versions of many
// entries, and links that point out of a stale version or into one.

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

// The typical install whose stale version holds 30,000 more files in 300
// directories: more entries than Wine lets its processes hold open at once.
std::vector<std::string> large_stale_version() {
  std::vector<std::string> layout = kTwoVersions;
  for (int directory = 0; directory < 300; ++directory)
    for (int file = 0; file < 100; ++file)
      layout.push_back("1.0.0.4/d" + std::to_string(directory) + "/f" +
                       std::to_string(file));
  return layout;
}

// The typical install whose stale version holds 17,000 empty directories:
// more than a fixed budget of 16,384 handles allowed.
std::vector<std::string> stale_version_of_directories() {
  std::vector<std::string> layout = kTwoVersions;
  for (int directory = 0; directory < 17000; ++directory)
    layout.push_back("1.0.0.4/d" + std::to_string(directory) + "/");
  return layout;
}

const Case kRemovalCases[] = {
    // Windows holds a version of any size at once.  Wine's server gives out
    // about 20,000 handles to all its processes together: there a version
    // too large to hold whole stays whole, and says why.
    row("StaleVersionOfManyEntries")
        .holding(large_stale_version())
        .expect(kStarted)
        .on_windows_expect(started().keeping(
            "1.0.0.4", "1.0.0.4", "too many entries to hold at once")),
    row("StaleVersionOfManyDirectories")
        .holding(stale_version_of_directories())
        .expect(kStarted),
    // The configured program is a link into a stale version, which holds
    // its only copy: that version stays, as it is on the program's path
    // once the links are followed.
    row("ProgramLinkedIntoStaleVersion")
        .holding({"1.0.0.4/app{exe}", "1.0.0.5/app{exe} -> ../1.0.0.4/app{exe}"})
        .expect(started("1.0.0.4/app{exe}"))
        .on_windows_expect(started("1.0.0.5/app{exe}")),
    // Links from stale versions to empty directories outside the install
    // directory: a link goes as a link, and Wine, which opens such a link
    // as the directory it leads to, keeps the version instead.
    row("DirectoryLinksToEmptyOutsideDirectories")
        .also_holding({"1.0.0.3 -> ../empty-out", "../empty-out/",
                       "1.0.0.4/shared -> ../../empty-in", "../empty-in/"})
        .expect(started().removing({"1.0.0.3", "1.0.0.4"}))
        .on_windows_expect(
            started()
                .keeping("1.0.0.3", "1.0.0.3",
                         "a link the system opens as its target")
                .keeping("1.0.0.4", "1.0.0.4/shared",
                         "a link the system opens as its target")),
    // A link to the configured program goes, the program stays.  Wine
    // shows a Unix link to a file as that file and would delete the file
    // behind it: there the version stays, as it holds the program.
    row("FileLinkInsideStaleVersionNotFollowed")
        .also_holding({"1.0.0.4/app-link -> ../1.0.0.5/app{exe}"})
        .expect(kStarted)
        .on_windows_expect(started().keeping("1.0.0.4", "1.0.0.4/app-link",
                                             "the configured program")),
    // A Unix link to a file outside the install directory, or to a file of
    // the configured version: Wine lists it as a plain file and opens it as
    // the file it leads to, so the version stays there, and the file too.
    row("FileLinkToOutsideFileNotFollowed")
        .also_holding({"1.0.0.4/ulink -> ../../outside/data.txt",
                       "../outside/data.txt"})
        .expect(kStarted)
        .on_windows_expect(started().keeping(
            "1.0.0.4", "1.0.0.4/ulink",
            "a link the system opens as its target")),
    row("FileLinkToConfiguredVersionNotFollowed")
        .also_holding({"1.0.0.4/vlink -> ../1.0.0.5/data.txt",
                       "1.0.0.5/data.txt"})
        .expect(kStarted)
        .on_windows_expect(started().keeping(
            "1.0.0.4", "1.0.0.4/vlink",
            "a link the system opens as its target")),
    // The caller's working directory neither keeps nor hides a stale
    // version: kivo works in its install directory while it removes.  The
    // program works where the caller did while that is there, and in its
    // own directory once the caller's went with a stale version.
    row("WorkingDirectoryIsAStaleVersion")
        .working_in("1.0.0.4")
        .expect(started().removing({"1.0.0.4"}).starting_in_own_directory(
            "1.0.0.4")),
    row("WorkingDirectoryBelowAStaleVersion")
        .also_holding({"1.0.0.4/sub/"})
        .working_in("1.0.0.4/sub")
        .expect(started().removing({"1.0.0.4"}).starting_in_own_directory(
            "1.0.0.4/sub")),
    row("WorkingDirectoryIsTheConfiguredVersion")
        .working_in("1.0.0.5")
        .passing({"notes.txt"})
        .expect(started().removing({"1.0.0.4"}).logging_params("notes.txt")),
    row("WorkingDirectoryBesideTheVersions")
        .also_holding({"data/"})
        .working_in("data")
        .expect(kStarted),
    // Natively a stale version is moved aside as .kivo-removing-NAME before
    // it goes, with a record of the move.  An entry that merely has such a
    // name is somebody else's: it stays and is listed like any other, and
    // no version is moved over it.
    row("DirectoryNamedAsAVersionMovedAside")
        .native_only()
        .holding({"1.0.0.5/app{exe}", ".kivo-removing-1.0.0.4/data.txt"})
        .expect(started()),
    row("FileNamedAsAVersionMovedAside")
        .native_only()
        .also_holding({".kivo-removing-1.0.0.4"})
        .expect(started().keeping(
            "1.0.0.4", ".kivo-removing-1.0.0.4",
            "could not be moved aside, as this name is taken")),
    row("LinkNamedAsAnAnnouncedVersionMovedAside")
        .native_only()
        .also_holding({".kivo-removing-1.0.0.6 -> ../outside",
                       "../outside/data.txt"})
        .announcing(config_for("1.0.0.6", "1.0.0.6", "app{exe}"))
        .expect(started().removing({"1.0.0.4"})),
    row("ProgramLinkedIntoADirectoryNamedAsAVersionMovedAside")
        .native_only()
        .holding({".kivo-removing-1.0.0.4/app{exe}",
                  "1.0.0.5/app{exe} -> ../.kivo-removing-1.0.0.4/app{exe}"})
        .expect(started(".kivo-removing-1.0.0.4/app{exe}")),
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(RemovalCases, EndToEnd,
                         testing::ValuesIn(kRemovalCases), case_name);
