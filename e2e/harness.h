// SPDX-License-Identifier: Apache-2.0
// The end-to-end harness: the real starter, copied into an install directory
// of its own, run as a black box.  Natively that is kivo; for the Windows
// build it is kivo.exe run through a launcher such as scripts/wine.sh, and
// every path the starter writes is one Windows sees.
//
// Environment: KIVO_E2E_STARTER (kivo or kivo.exe), KIVO_E2E_APP (fake_app,
// which records how it was started), optionally KIVO_E2E_LAUNCHER (a program
// run as "LAUNCHER prog.exe args...") and, for the Windows build,
// KIVO_E2E_HOLDER (hold_file.exe, which the version-in-use test needs) and
// KIVO_E2E_RAW_START (raw_start.exe, which starts kivo.exe with a command
// line as it stands).  Without the first two every case is skipped.
//
// A case is a row: row("Name") starts from the typical install (the versions
// 1.0.0.4 and 1.0.0.5, kivo.xml naming 1.0.0.5/app, no arguments) and the
// row's setters say what differs and what must come of it.  Each file of
// rows instantiates the one EndToEnd test over its own array:
//
//   const Case kSafetyCases[] = {
//       row("Name").holding({...}).expect(started().removing({"1.0.0.4"})),
//   };
//   INSTANTIATE_TEST_SUITE_P(SafetyCases, EndToEnd,
//                            testing::ValuesIn(kSafetyCases), case_name);
#ifndef KIVO_E2E_HARNESS_H_
#define KIVO_E2E_HARNESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The builds a case runs against.
enum Platforms { kBoth, kNativeOnly, kWindowsOnly };

// What the native starter finds on PATH when it hands a file that is not a
// program to xdg-open.  The Windows build always gets our PATH: the
// launcher needs it.
enum Opener { kSystemOpener, kStubOpener, kNoOpener };

// Messages as the log shows them, "[tag] text", where "{n}" stands for a
// number and "{*}" for any text.  kListing stands for the lines about the
// subdirectories, one per subdirectory in order of path, each removed one
// followed by its removal.  The lines for support (which kivo, which
// program, what an error means) are added where a row leaves them out.
inline constexpr char kListing[] = "{listing}";
inline constexpr char kRunning[] = "[info] kivo runing...";
inline constexpr char kAppRun[] = "[info] app run...";
inline constexpr char kParseError[] = "[error] xml parse error!";
inline constexpr char kLoadFailed[] = "[error] load kivo config file fail!";
inline constexpr char kTargetMissing[] = "[error] new app file not exists!";

struct Outcome {
  int exit_code = 0;
  // The log's messages in order; "{n}" in one stands for a number.
  std::vector<std::string> messages;
  // Subdirectories logged as removed and gone afterwards; everything else
  // the case created stays.
  std::vector<std::string> removed;
  // What was started, relative to the install directory: the fake app, which
  // gets the case's arguments, or with kStubOpener what xdg-open was asked to
  // open.  Empty when nothing may start.
  std::string started;
  // Logged as removed, but whether they are gone, and whether a warning
  // says they stay, is not checked.
  std::vector<std::string> loose;
  // Logged as removed but kept whole, each with the warning that it stays
  // and the entry (relative to the install directory) that kept it, and
  // why: "{n}" in the reason stands for an error number.
  struct Kept {
    std::string name;
    std::string by;
    std::string reason;
  };
  std::vector<Kept> kept;

  Outcome& removing(std::vector<std::string> names);
  Outcome& removing_unchecked(std::vector<std::string> names);
  Outcome& keeping(const std::string& name, const std::string& by,
                   const std::string& reason);
  // Adds the parameter line "[info] kivo param:|line|" before the last
  // message.
  Outcome& logging_params(const std::string& line);
  // Adds |message| right after the first one ("kivo runing...").
  Outcome& logging_early(const std::string& message);
  // Subdirectories kept for the update that kivo.xml.new announces, each
  // logged so right after its "the file path" line.
  std::vector<std::string> kept_for_update;
  Outcome& keeping_for_update(const std::string& name);
  // Where the started program works, relative to the install directory;
  // empty: where the starter was started.
  std::string started_in;
  // The caller's working directory |gone| (relative to the install
  // directory) was removed: the program starts in its own directory, and
  // the log says so before the last message.
  Outcome& starting_in_own_directory(const std::string& gone);
};

// Exit code 0, |target| started, the log saying so; nothing removed.
Outcome started(const std::string& target = "1.0.0.5/app{exe}");

// Exit code 255 with |messages|; nothing removed, nothing started.
Outcome failed(std::vector<std::string> messages);

// A configuration that fails with |message|, nothing touched.
Outcome config_failure(const char* message);
// kivo.xml not loaded, for the reason the log gives as |detail|.
Outcome config_not_loaded(const std::string& detail);

// The typical install's versions, each with the fake app.
inline const std::vector<std::string> kTwoVersions = {"1.0.0.4/app{exe}",
                                                      "1.0.0.5/app{exe}"};

// The typical run: 1.0.0.4 removed, 1.0.0.5/app started.
inline const Outcome kStarted = started().removing({"1.0.0.4"});
// The same with the arguments "-x y".
inline const Outcome kStartedWithArgs =
    started().removing({"1.0.0.4"}).logging_params("-x y");
// The configured program is not there, so no version goes.
inline constexpr char kNothingRemovedWithoutTarget[] =
    "[warning] app file not found, nothing removed:{*}";
inline const Outcome kMissingTarget =
    failed({kRunning, kNothingRemovedWithoutTarget, kListing, kTargetMissing});

// How kivo.xml is written: as its text stands (UTF-8), or as UTF-16 with a
// byte-order mark, the way Windows PowerShell writes files.
enum Encoding { kUtf8, kUtf16Le, kUtf16Be };

struct Case {
  const char* name;
  Platforms platforms = kBoth;
  // What the install directory holds besides the starter, each relative to
  // it: "a/" a directory, "a -> b" a link to the directory b (b as written),
  // a name with "{exe}" a copy of the fake app, anything else a text file.
  // "a|" is a FIFO; "a := text" a file holding that text.  A "kivo.log/"
  // directory keeps the log file from opening.
  std::vector<std::string> layout = kTwoVersions;
  // kivo.xml's text, "{exe}" expanded; none: no file.
  std::optional<std::string> config;
  // kivo.xml.new's text, "{exe}" and "{install}" (the install directory as
  // the starter names it) expanded; none: no file.
  std::optional<std::string> announcement;
  Encoding encoding = kUtf8;
  std::vector<std::string> args;
  Outcome outcome;
  Outcome windows;  // for the Windows build, when it has messages
  Opener opener = kSystemOpener;
  std::string install = "install";
  // The starter's working directory, relative to the install directory;
  // empty: the test's own directory, above it.
  std::string working_directory;
  int runs = 1;

  Case& native_only();
  Case& windows_only();
  Case& holding(std::vector<std::string> entries);
  // The typical install's layout and |entries| besides.
  Case& also_holding(std::vector<std::string> entries);
  Case& configured(const std::string& text);
  // The typical configuration with the attribute Path set to |path|.
  Case& configured_path(const std::string& path);
  // The typical configuration with the attribute File set to |file|.
  Case& configured_file(const std::string& file);
  Case& without_config();
  // kivo.xml.new with |text|, as an update writes it before its copy.
  Case& announcing(const std::string& text);
  // kivo.xml written in |encoding|; its text must be ASCII.
  Case& written_as(Encoding config_encoding);
  Case& passing(std::vector<std::string> arguments);
  Case& expect(const Outcome& expected);
  Case& on_windows_expect(const Outcome& expected);
  Case& with_opener(Opener path_opener);
  Case& installed_in(const std::string& relative_path);
  Case& working_in(const std::string& relative_path);
  Case& run_times(int count);
};

// A row named |name| (the test's name) for the typical install.
Case row(const char* name);

// A configuration with the given attributes; a null one is left out.
std::string config_for(const char* version, const char* path,
                       const char* file);

// The one end-to-end test, run once per row.
class EndToEnd : public testing::TestWithParam<Case> {};

// The test name of a row: its own name.
std::string case_name(const testing::TestParamInfo<Case>& row);

void PrintTo(const Case& c, std::ostream* out);

// ---- Environment ----------------------------------------------------------

std::string environment_value(const char* name);
// KIVO_E2E_STARTER and KIVO_E2E_APP; empty when not set.
std::filesystem::path starter_binary();
std::filesystem::path fake_app_binary();
// The launcher as given; a name without a slash is looked up on PATH.
std::string launcher();
// Whether the starter is kivo.exe.
bool windows_mode();
// The starter's path separator.
char separator();
// |path| as the starter names it: natively as it is; under Wine on drive Z:,
// which maps the Unix root, with backslashes.
std::string as_seen(const std::filesystem::path& path);
// |text| with "{exe}" made the build's executable suffix.
std::string expand(std::string text);

// ---- Running --------------------------------------------------------------

// Pointers to |strings|, null-terminated, for an exec-style call.
std::vector<char*> pointers(std::vector<std::string>& strings);
// Our environment with PATH replaced by |path|, unless that is empty.
std::vector<std::string> environment_with_path(const std::string& path);
// Waits for |pid| to end, at most five minutes; kills it after that.
// Returns its exit status, or -1 when it did not exit by itself.
int wait_for_exit(pid_t pid);
// Starts |command| in |cwd| with |environment|, standard input empty,
// standard error into the file "stderr" in |cwd| and standard output into
// "stdout" there, or onto the descriptor |out| when that is not -1; in
// |output| instead of |cwd| when that is given.  Returns
// its process id, or 0 with the reason in |error|.
pid_t start_in(std::vector<std::string> command,
               const std::filesystem::path& cwd,
               std::vector<std::string> environment, int out, int* error,
               const std::filesystem::path& output = {});
// Runs |command| in |cwd| with |environment|, standard input empty and
// standard output and error into the files "stdout" and "stderr" in |cwd|,
// and waits for it at most five minutes.  Returns its exit status, or -1.
int run_and_wait(std::vector<std::string> command,
                 const std::filesystem::path& cwd,
                 std::vector<std::string> environment,
                 const std::filesystem::path& output = {});
// Runs the starter with |args| in |cwd|, through the launcher when there is
// one, with PATH set to |path| unless that is empty; its output files in
// |output| when that is given.
int run_starter(const std::filesystem::path& starter,
                const std::vector<std::string>& args,
                const std::filesystem::path& cwd, const std::string& path,
                const std::filesystem::path& output = {});

// ---- Setting up -----------------------------------------------------------

// Copies the program |from| to |to| with its permissions.
void copy_program(const std::filesystem::path& from,
                  const std::filesystem::path& to);
// Creates one layout entry below |install|.
void create_entry(const std::filesystem::path& install,
                  const std::string& entry);
// The starter, its configuration and the case's layout in |install|, and the
// directories PATH may name in |root|.
void set_up(const std::filesystem::path& root,
            const std::filesystem::path& install, const Case& c);
// Where the case starts the starter: its working directory, or |root|.
std::filesystem::path working_directory(const Case& c,
                                        const std::filesystem::path& root,
                                        const std::filesystem::path& install);
// The names of |dir|'s subdirectories, links followed, sorted.
std::vector<std::string> subdirectory_names(const std::filesystem::path& dir);

// ---- Checking -------------------------------------------------------------

// |text| cut into lines at "\n", which must end the last line too.
std::vector<std::string> split_lines(const std::string& text,
                                     const char* where);
// The messages of the log file as "[tag] text", each line's form checked.
std::vector<std::string> log_messages(const std::filesystem::path& log);
// Checks the run's messages, in the log or, when the case blocks the log,
// on the console.
void expect_run_messages(const Case& c, const Outcome& expected,
                         const std::filesystem::path& root,
                         const std::filesystem::path& install,
                         const std::vector<std::string>& subdirectories);
// Removed subdirectories are gone, with all they held; every other entry of
// the layout is still there.
void expect_layout(const std::filesystem::path& install, const Case& c,
                   const Outcome& outcome);
// Waits until |file| exists, at most |seconds|; false when it never did.
bool wait_for_file(const std::filesystem::path& file, int seconds);
// The items a started program recorded in |file|, once it has; none when it
// has not after 30 s.
std::optional<std::vector<std::string>> wait_for_record(
    const std::filesystem::path& file);
// Where the started program's record lands, and what it must hold: its
// working directory, then the arguments.
std::filesystem::path record_file(const Case& c, const Outcome& outcome,
                                  const std::filesystem::path& root,
                                  const std::filesystem::path& install);
std::vector<std::string> expected_record(const Case& c, const Outcome& outcome,
                                         const std::filesystem::path& root,
                                         const std::filesystem::path& install);
// No record anywhere below |root|: nothing was started.
void expect_nothing_started(const std::filesystem::path& root);

#endif  // KIVO_E2E_HARNESS_H_
