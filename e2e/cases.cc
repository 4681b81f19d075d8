// SPDX-License-Identifier: Apache-2.0
// The end-to-end cases: arguments, configuration, the versions removed and
// kept, paths, and the log.  Each row says only what differs from the
// typical install (see e2e/harness.h).

#include <string>

#include "e2e/harness.h"

namespace {

// Deep enough that the install directory's path passes 300 characters.
std::string long_install_name() {
  // Each pass adds a slash and 50 copies of one letter, a through f, so the name is 7 + 6 × 51 =
  // 313 characters before the test root is prefixed. That puts the install path past MAX_PATH,
  // while no single component exceeds 50 characters.
  std::string name = "install";
  for (int i = 0; i < 6; ++i)
    name += "/" + std::string(50, static_cast<char>('a' + i));
  return name;
}

const std::string kLongDir = std::string(150, 'x');

const Case kCases[] = {
    row("TypicalRun").passing({"-x", "y"}).expect(kStartedWithArgs),
    row("NoArguments").expect(kStarted),
    row("ArgumentWithBlank")
        .holding({"1.0.0.5/app{exe}"})
        .passing({"a", "b c"})
        .expect(started().logging_params(R"(a "b c")")),
    row("EmptyArgument")
        .holding({"1.0.0.5/app{exe}"})
        .passing({""})
        .expect(started().logging_params(R"("")")),
    row("QuotesAndBackslashes")
        .holding({"1.0.0.5/app{exe}"})
        .passing({"x\" -evil", "trail\\", "blank trail\\"})
        .expect(started().logging_params(
            R"("x\" -evil" trail\ "blank trail\\")")),
    row("NonAsciiArguments")
        .holding({"1.0.0.5/app{exe}"})
        .passing({"ünï", "中 文"})
        .expect(started().logging_params(R"(ünï "中 文")")),

    // The log says what was wrong with kivo.xml.
    row("ConfigMissing")
        .without_config()
        .passing({"-x"})
        .expect(config_not_loaded("missing")),
    row("ConfigIsDirectory")
        .also_holding({"kivo.xml/"})
        .without_config()
        .expect(config_not_loaded(
            "unreadable: not a plain file, or held by another program")),
    row("ConfigEmpty")
        .configured("")
        .expect(config_not_loaded(
            "not well-formed XML: Error document empty. at line 0, column 0")),
    row("ConfigNotWellFormed")
        .configured("<KivoInfo><VersionInfo Version=\"1.0.0.5\"")
        .expect(config_not_loaded(
            "not well-formed XML: Error parsing Element. at line 1, "
            "column 24")),
    row("ConfigWithoutKivoInfo")
        .configured("<Other><VersionInfo Version=\"1.0.0.5\" Path=\"1.0.0.5\" "
                    "File=\"app{exe}\"/></Other>")
        .expect(config_failure("[error] xml root element error!")),
    row("ConfigWithoutVersionInfo")
        .configured("<KivoInfo><Other Version=\"1.0.0.5\"/></KivoInfo>")
        .expect(config_failure("[error] xml root tag error!")),
    row("PathEmpty")
        .configured_path("")
        .expect(config_failure("[error] xml path attribute not exist!")),
    row("PathMissing")
        .configured(config_for("1.0.0.5", nullptr, "app{exe}"))
        .expect(config_failure("[error] xml path attribute not exist!")),
    row("VersionMissing")
        .configured(config_for(nullptr, "1.0.0.5", "app{exe}"))
        .expect(config_failure("[error] xml version attribute not exist!")),
    row("FileMissing")
        .configured(config_for("1.0.0.5", "1.0.0.5", nullptr))
        .expect(config_failure("[error] xml file attribute not exist!")),
    row("AllAttributesMissing")
        .configured(config_for(nullptr, nullptr, nullptr))
        .expect(config_failure("[error] xml path attribute not exist!")),
    row("VersionAndFileMissing")
        .configured(config_for(nullptr, "1.0.0.5", nullptr))
        .expect(config_failure("[error] xml version attribute not exist!")),

    row("NoSubdirectories")
        .holding({})
        .expect(failed({kRunning, "[error] no exe files!"})),
    row("TargetMissing")
        .holding({"1.0.0.4/app{exe}", "1.0.0.5/"})
        .expect(kMissingTarget),
    row("ConfiguredVersionAbsent")
        .also_holding({"1_2_3_4/"})
        .configured(config_for("1.0.0.9", "1.0.0.9", "app{exe}"))
        .expect(kMissingTarget),
    row("ShellRefuses")
        .holding({"1.0.0.5/app.kivo-none"})
        .configured_file("app.kivo-none")
        .with_opener(kNoOpener)
        .expect(failed({kRunning, kListing, "[info] app run error:2",
                        "[info] app run error 2 means:the file was not found"}))
        .on_windows_expect(
            failed({kRunning, kListing, "[info] app run error:{n}"})),
    // A directory is no program to start: nothing goes.
    row("FileIsDirectory")
        .also_holding({"1.0.0.5/bin/"})
        .configured_file("bin/")
        .expect(kMissingTarget),
    row("FileNotExecutable")
        .native_only()
        .holding({"1.0.0.4/app{exe}", "1.0.0.5/notes.txt"})
        .configured_file("notes.txt")
        .passing({"-x", "y"})
        .with_opener(kStubOpener)
        .expect(started("1.0.0.5/notes.txt")
                    .removing({"1.0.0.4"})
                    .logging_params("-x y")),

    // However the configured version's path is written, it stays.  A
    // backslash separates only on Windows.
    row("PathWithTrailingBackslash")
        .configured_path("1.0.0.5\\")
        .expect(kMissingTarget)
        .on_windows_expect(kStarted),
    row("PathWithTrailingSlash")
        .configured_path("1.0.0.5/")
        .expect(kStarted),
    row("PathFromDotBackslash")
        .configured_path(".\\1.0.0.5")
        .expect(kMissingTarget)
        .on_windows_expect(kStarted),
    row("PathFromDotSlash")
        .configured_path("./1.0.0.5")
        .expect(kStarted),
    row("PathIntoBinWithBackslash")
        .holding({"1.0.0.4/app{exe}", "1.0.0.5/bin/app{exe}"})
        .configured_path("1.0.0.5\\bin")
        .expect(kMissingTarget)
        .on_windows_expect(
            started("1.0.0.5/bin/app{exe}").removing({"1.0.0.4"})),
    row("PathIntoBinWithSlash")
        .holding({"1.0.0.4/app{exe}", "1.0.0.5/bin/app{exe}"})
        .configured_path("1.0.0.5/bin")
        .expect(started("1.0.0.5/bin/app{exe}").removing({"1.0.0.4"})),
    row("PathDotWithVersionInFile")
        .configured(config_for("1.0.0.5", ".", "1.0.0.5/app{exe}"))
        .expect(kStarted),

    row("NonVersionNamesStay")
        .holding({"1_2_3_4/", "20261211/", "V1.0.0.5/", "1.2.3/", "1.2.3.4.5/",
                  "1.0.0.4/app{exe}", "1.0.0.5/app{exe}"})
        .expect(kStarted),
    // Windows cannot name a directory with a trailing blank.
    row("TrailingBlankNameStays")
        .native_only()
        .also_holding({"1.0.0.5 /app{exe}"})
        .expect(kStarted),

    // What a link points to survives the removal of a stale version.  Wine
    // shows a Unix link as a link but cannot remove it (it refuses as if the
    // directory behind were the link's content), so there the version
    // holding it may stay.
    row("LinkInsideStaleVersionNotFollowed")
        .holding({"../outside/keep.txt", "1.0.0.4/app{exe}",
                  "1.0.0.4/shared -> ../../outside", "1.0.0.5/app{exe}"})
        .expect(kStarted)
        .on_windows_expect(started().removing_unchecked({"1.0.0.4"})),
    row("StaleVersionIsLink")
        .holding({"../outside/keep.txt", "1.0.0.3 -> ../outside",
                  "1.0.0.5/app{exe}"})
        .expect(started().removing({"1.0.0.3"}))
        .on_windows_expect(started().removing_unchecked({"1.0.0.3"})),

    // Past MAX_PATH kivo.exe hands the shell the target's 8.3 form (under
    // Wine only its extended form starts it).
    row("LongInstallPath")
        .installed_in(long_install_name())
        .passing({"-x", "y"})
        .expect(kStartedWithArgs),
    // The target is there but nothing opens it, so the row shows the
    // cleanup alone.
    row("LongInstallPathCleanup")
        .installed_in(long_install_name())
        .holding({"1.0.0.4/sub/app{exe}", "1.0.0.5/sub/app.kivo-none", "logs/"})
        .configured(config_for("1.0.0.5", "1.0.0.5/sub", "app.kivo-none"))
        .with_opener(kNoOpener)
        .expect(failed({kRunning, kListing, "[info] app run error:{n}"})
                    .removing({"1.0.0.4"})),
    row("LongTargetPath")
        .native_only()
        .installed_in("install-" + std::string(120, 'i'))
        .holding({"1.0.0.4/" + kLongDir + "/" + std::string(100, 'y') +
                      "/app{exe}",
                  "1.0.0.5/" + kLongDir + "/app{exe}"})
        .configured_path("1.0.0.5/" + kLongDir)
        .passing({"-x", "y"})
        .expect(started("1.0.0.5/" + kLongDir + "/app{exe}")
                    .removing({"1.0.0.4"})
                    .logging_params("-x y")),
    row("NonAsciiInstallDirAndFile")
        .installed_in("安装目录-ünï")
        .holding({"1.0.0.4/app{exe}", "1.0.0.5/äpp{exe}"})
        .configured_file("äpp{exe}")
        .passing({"-x", "y"})
        .expect(started("1.0.0.5/äpp{exe}")
                    .removing({"1.0.0.4"})
                    .logging_params("-x y")),
    row("SecondRunReplacesLog")
        .holding({"1.0.0.5/app{exe}"})
        .passing({"-x", "y"})
        .run_times(2)
        .expect(started().logging_params("-x y")),
    row("LogBlockedStartsOnConsole")
        .also_holding({"kivo.log/"})
        .passing({"-x", "y"})
        .expect(kStartedWithArgs),
    row("LogBlockedFailsOnConsole")
        .holding({"1.0.0.5/app{exe}", "kivo.log/"})
        .without_config()
        .expect(config_failure(kLoadFailed)),
};

}  // namespace

// Runs the EndToEnd fixture once per element of kCases, with case_name naming each instance;
// googletest rejects duplicate parameter names and names with characters other than letters,
// digits and underscores, so every row name must keep to those.
INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, testing::ValuesIn(kCases),
                         case_name);
