// SPDX-License-Identifier: Apache-2.0
// The harness's own side: the rows' setters, the environment, running the
// starter, setting up its install directory, and the one test that runs a
// row.  What is checked afterwards is in e2e/checks.cc.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.h"
#include "testing/test_directory.h"

// The process's own environment; environment_with_path copies it, so the starter inherits every
// variable the test runs with.
extern char** environ;

namespace fs = std::filesystem;

// ---- Rows -------------------------------------------------------------------

Outcome& Outcome::removing(std::vector<std::string> names) {
  // Replaces any earlier list rather than adding to it, so a second call keeps only its own names.
  removed = std::move(names);
  return *this;
}

Outcome& Outcome::removing_unchecked(std::vector<std::string> names) {
  loose = std::move(names);
  return *this;
}

Outcome& Outcome::keeping(const std::string& name, const std::string& by,
                          const std::string& reason) {
  kept.push_back({name, by, reason});
  return *this;
}

// Inserts before the last message, so at least one must be there: on started() the messages
// {kRunning, kListing, kAppRun} become {kRunning, kListing, "[info] kivo param:-x y", kAppRun} for
// the line "-x y".
Outcome& Outcome::logging_params(const std::string& line) {
  messages.insert(messages.end() - 1, "[info] kivo param:" + line);
  return *this;
}

// Needs at least one message; the new one goes to position 1, ahead of any added earlier by this
// setter.
Outcome& Outcome::logging_early(const std::string& message) {
  messages.insert(messages.begin() + 1, message);
  return *this;
}

Outcome& Outcome::keeping_for_update(const std::string& name) {
  kept_for_update.push_back(name);
  return *this;
}

Outcome& Outcome::starting_in_own_directory(const std::string& gone) {
  started_in = started.substr(0, started.rfind('/'));
  messages.insert(messages.end() - 1,
                  "[warning] working directory gone, app starts in its own "
                  "directory:{install:" + gone + "}");
  return *this;
}

Outcome started(const std::string& target) {
  Outcome outcome;
  // A typical run: the start line, the subdirectory lines that kListing stands for, then the line
  // for the started program.
  outcome.messages = {kRunning, kListing, kAppRun};
  outcome.started = target;
  return outcome;
}

Outcome failed(std::vector<std::string> messages) {
  Outcome outcome;
  // 255 is the exit code every failure row expects; |started| stays empty, so the test also checks
  // that no record appears anywhere.
  outcome.exit_code = 255;
  outcome.messages = std::move(messages);
  return outcome;
}

Outcome config_failure(const char* message) {
  return failed({kRunning, message, kParseError});
}

Outcome config_not_loaded(const std::string& detail) {
  // For |detail| "x" the third message is "[info] config file:{*}kivo.xml (x)", where "{*}"
  // matches the directory the log names.
  return failed({kRunning, kLoadFailed,
                 "[info] config file:{*}kivo.xml (" + detail + ")",
                 kParseError});
}

Case& Case::native_only() {
  platforms = kNativeOnly;
  return *this;
}

Case& Case::windows_only() {
  platforms = kWindowsOnly;
  return *this;
}

Case& Case::holding(std::vector<std::string> entries) {
  layout = std::move(entries);
  return *this;
}

Case& Case::also_holding(std::vector<std::string> entries) {
  // Starts again from kTwoVersions, so whatever holding() set earlier is dropped.
  layout = kTwoVersions;
  layout.insert(layout.end(), entries.begin(), entries.end());
  return *this;
}

Case& Case::configured(const std::string& text) {
  config = text;
  return *this;
}

Case& Case::announcing(const std::string& text) {
  announcement = text;
  return *this;
}

Case& Case::configured_path(const std::string& path) {
  return configured(config_for("1.0.0.5", path.c_str(), "app{exe}"));
}

Case& Case::configured_file(const std::string& file) {
  return configured(config_for("1.0.0.5", "1.0.0.5", file.c_str()));
}

Case& Case::without_config() {
  // With no value here, set_up writes no kivo.xml at all.
  config.reset();
  return *this;
}

Case& Case::written_as(Encoding config_encoding) {
  encoding = config_encoding;
  return *this;
}

Case& Case::passing(std::vector<std::string> arguments) {
  args = std::move(arguments);
  return *this;
}

Case& Case::expect(const Outcome& expected) {
  outcome = expected;
  return *this;
}

Case& Case::on_windows_expect(const Outcome& expected) {
  windows = expected;
  return *this;
}

Case& Case::with_opener(Opener path_opener) {
  opener = path_opener;
  return *this;
}

Case& Case::installed_in(const std::string& relative_path) {
  install = relative_path;
  return *this;
}

Case& Case::working_in(const std::string& relative_path) {
  working_directory = relative_path;
  return *this;
}

Case& Case::run_times(int count) {
  runs = count;
  return *this;
}

Case row(const char* name) {
  Case c;
  c.name = name;
  // Every row starts from this configuration; "{exe}" in it is expanded only when set_up writes
  // the file.
  c.config = config_for("1.0.0.5", "1.0.0.5", "app{exe}");
  return c;
}

// A configuration with the given attributes; a null one is left out.
std::string config_for(const char* version, const char* path,
                       const char* file) {
  std::string entry = "<VersionInfo";
  if (version)
    entry += std::string(" Version=\"") + version + "\"";
  if (path)
    entry += std::string(" Path=\"") + path + "\"";
  if (file)
    entry += std::string(" File=\"") + file + "\"";
  return "<KivoInfo>" + entry + "/></KivoInfo>";
}

std::string case_name(const testing::TestParamInfo<Case>& row) {
  // googletest takes this as the test's name suffix, so row names must be unique within a suite
  // and made of letters, digits and underscores.
  return row.param.name;
}

// googletest calls this to print a parameter in failure messages; printing only the name keeps
// them short.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// ---- Environment ---------------------------------------------------------

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one set to "" both read as empty, and callers treat either as absent.
  return value ? value : "";
}

fs::path starter_binary() { return environment_value("KIVO_E2E_STARTER"); }

fs::path fake_app_binary() { return environment_value("KIVO_E2E_APP"); }

// The launcher as given; a name without a slash is looked up on PATH.
std::string launcher() {
  std::string value = environment_value("KIVO_E2E_LAUNCHER");
  // Without a slash the value is given as it stands, and posix_spawnp searches PATH; an empty
  // value means no launcher.
  if (value.find('/') == std::string::npos)
    return value;
  // A path with a slash is made absolute here because the child changes to another working
  // directory before the exec, where a relative path would point somewhere else.
  return fs::absolute(value).string();
}

bool windows_mode() {
  const std::string name = starter_binary().filename().string();
  // Decided by the starter's file name alone, case-sensitively; a name of exactly ".exe" does not
  // count.
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0;
}

char separator() { return windows_mode() ? '\\' : '/'; }

// |path| as the starter names it: natively as it is; under Wine on drive Z:,
// which maps the Unix root, with backslashes.
std::string as_seen(const fs::path& path) {
  std::string text = path.string();
  if (!windows_mode())
    return text;
  std::replace(text.begin(), text.end(), '/', '\\');
  // Example: /tmp/t/install becomes Z:\tmp\t\install.
  return "Z:" + text;
}

// |text| with "{exe}" made the build's executable suffix.
std::string expand(std::string text) {
  const std::string marker = "{exe}";
  for (size_t at; (at = text.find(marker)) != std::string::npos;)
    text.replace(at, marker.size(), windows_mode() ? ".exe" : "");
  return text;
}

// ---- Running the starter -------------------------------------------------

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (std::string& s : strings)
    result.push_back(&s[0]);
  result.push_back(nullptr);
  return result;
}

// Our environment with PATH replaced by |path|, unless that is empty.
std::vector<std::string> environment_with_path(const std::string& path) {
  std::vector<std::string> result;
  // Every PATH entry is dropped when a new PATH is given, so the child sees exactly one.
  for (char** entry = environ; *entry; ++entry)
    if (path.empty() || std::strncmp(*entry, "PATH=", 5) != 0)
      result.push_back(*entry);
  if (!path.empty())
    result.push_back("PATH=" + path);
  return result;
}

// Waits for |pid| to end, at most five minutes (a first Wine start builds its
// prefix).  Returns its exit status, or -1 when it did not exit by itself.
int wait_for_exit(pid_t pid) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    int status = 0;
    // Polls without blocking, every 10 ms, so the five-minute limit can be enforced; a child ended
    // by a signal counts as -1.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A waitpid error is treated like a timeout: the child is killed and reaped so no zombie is
    // left.
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the starter did not exit; killed";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

pid_t start_in(std::vector<std::string> command, const fs::path& cwd,
               std::vector<std::string> environment, int out, int* error,
               const fs::path& output) {
  // Output files go to |output| when given, else to the working directory; relative paths resolve
  // from the harness's own directory, because the file actions run before the chdir added below.
  const fs::path& files = output.empty() ? cwd : output;
  const std::string out_file = (files / "stdout").string();
  const std::string err_file = (files / "stderr").string();
  const int create = O_WRONLY | O_CREAT | O_TRUNC;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Empty standard input, so the child can never block waiting for input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), create,
                                     0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), create, 0644);
  // Added last, so only the exec happens in |cwd|; this is a glibc and macOS extension, not plain
  // POSIX.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  *error = posix_spawnp(&pid, command[0].c_str(), &actions, nullptr,
                        pointers(command).data(), pointers(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  // 0 marks failure, since no child ever has process id 0.
  return *error == 0 ? pid : 0;
}

int run_and_wait(std::vector<std::string> command, const fs::path& cwd,
                 std::vector<std::string> environment, const fs::path& output) {
  int error = 0;
  const pid_t pid =
      start_in(command, cwd, std::move(environment), -1, &error, output);
  if (pid == 0) {
    ADD_FAILURE() << "cannot start " << command[0] << ": "
                  << std::strerror(error);
    return -1;
  }
  return wait_for_exit(pid);
}

// Runs the starter with |args| in |cwd|, through the launcher when there is
// one, with PATH set to |path| unless that is empty.
int run_starter(const fs::path& starter, const std::vector<std::string>& args,
                const fs::path& cwd, const std::string& path,
                const fs::path& output) {
  std::vector<std::string> command;
  // The command is [launcher, starter, args...] with a launcher and [starter, args...] without
  // one.
  if (!launcher().empty())
    command.push_back(launcher());
  command.push_back(starter.string());
  command.insert(command.end(), args.begin(), args.end());
  return run_and_wait(command, cwd, environment_with_path(path), output);
}

namespace {

// The PATH the starter runs with: on Windows always ours.
std::string path_for(Opener opener, const fs::path& root) {
  // An empty PATH here makes environment_with_path keep ours unchanged.
  if (windows_mode() || opener == kSystemOpener)
    return std::string();
  if (opener == kNoOpener)
    return (root / "empty-bin").string();
  // The stub is the fake app copied as stub-bin/xdg-open, so whatever it is asked to open lands in
  // stub-bin/received; our PATH follows for everything else.
  return (root / "stub-bin").string() + ":" + environment_value("PATH");
}

}  // namespace

// ---- Setting up ----------------------------------------------------------

void copy_program(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_directories(to.parent_path(), error);
  // Any error left by create_directories is overwritten here, so only a failed copy is reported.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  EXPECT_FALSE(error) << "copying " << from << ": " << error.message();
  // The source's permissions are copied so the copy stays executable.
  fs::permissions(to, fs::status(from, error).permissions(), error);
}

// Creates one layout entry below |install|.
void create_entry(const fs::path& install, const std::string& entry) {
  std::error_code error;
  const size_t arrow = entry.find(" -> ");
  const size_t holding = entry.find(" := ");
  // " := " is tested first, so "a -> b := c" makes a file named "a -> b" holding "c".
  if (holding != std::string::npos) {
    write_file(install / expand(entry.substr(0, holding)),
               entry.substr(holding + 4));
  } else if (arrow != std::string::npos) {
    const fs::path link = install / expand(entry.substr(0, arrow));
    fs::create_directories(link.parent_path(), error);
    fs::create_directory_symlink(expand(entry.substr(arrow + 4)), link, error);
  } else if (entry.back() == '/') {
    // Directory and FIFO names get no "{exe}" expansion.
    fs::create_directories(install / entry, error);
  } else if (entry.back() == '|') {
    const fs::path fifo = install / entry.substr(0, entry.size() - 1);
    EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0) << "creating " << entry;
  } else if (entry.find("{exe}") != std::string::npos) {
    copy_program(fake_app_binary(), install / expand(entry));
  } else {
    write_file(install / entry, "not a program\n");
  }
  // Only the link and directory branches set |error|; the file and FIFO branches report through
  // their own checks.
  EXPECT_FALSE(error) << "creating " << entry << ": " << error.message();
}

// The ASCII |text| in |encoding|, with its byte-order mark.
std::string encoded(const std::string& text, Encoding encoding) {
  if (encoding == kUtf8)
    return text;
  const bool little = encoding == kUtf16Le;
  std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
  // Each ASCII byte becomes two: "ab" in kUtf16Le is FF FE 61 00 62 00, and in kUtf16Be FE FF 00
  // 61 00 62.
  for (const char c : text)
    bytes += little ? std::string{c, '\0'} : std::string{'\0', c};
  return bytes;
}

// The starter, its configuration and the case's layout in |install|, and the
// directories PATH may name in |root|.
void set_up(const fs::path& root, const fs::path& install, const Case& c) {
  std::error_code error;
  fs::create_directories(install, error);
  fs::create_directories(root / "empty-bin", error);
  // The starter keeps its own file name, so windows_mode() and the run below find it under the
  // same name.
  copy_program(starter_binary(), install / starter_binary().filename());
  copy_program(fake_app_binary(), root / "stub-bin" / "xdg-open");
  if (c.config)
    write_file(install / "kivo.xml", encoded(expand(*c.config), c.encoding));
  if (c.announcement) {
    std::string text = expand(*c.announcement);
    const std::string marker = "{install}";
    // "{install}" is replaced after "{exe}", with the install directory as the starter names it
    // (Z:\... under Wine).
    for (size_t at; (at = text.find(marker)) != std::string::npos;)
      text.replace(at, marker.size(), as_seen(install));
    write_file(install / "kivo.xml.new", text);
  }
  // The layout comes last, so its entries are created after kivo.xml and kivo.xml.new are written.
  for (const std::string& entry : c.layout)
    create_entry(install, entry);
}

fs::path working_directory(const Case& c, const fs::path& root,
                           const fs::path& install) {
  // Without a working directory of its own, the starter runs in |root|, which holds the install
  // directory.
  return c.working_directory.empty() ? root : install / c.working_directory;
}

// The names of |dir|'s subdirectories, links followed, sorted.
std::vector<std::string> subdirectory_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // Iteration stops quietly at the first error, so a missing directory gives an empty list.
  for (fs::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error))
    if (fs::is_directory(it->path(), error))
      names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- The test of every row --------------------------------------------------

TEST_P(EndToEnd, Run) {
  const Case& c = GetParam();
  if (starter_binary().empty() || fake_app_binary().empty())
    GTEST_SKIP() << "KIVO_E2E_STARTER and KIVO_E2E_APP are not set";
  // A native build skips kWindowsOnly rows, a Windows build skips kNativeOnly ones, and kBoth rows
  // run on both.
  if (c.platforms == (windows_mode() ? kNativeOnly : kWindowsOnly))
    GTEST_SKIP() << "not a case for this build";
  const Outcome& expected =
      windows_mode() && !c.windows.messages.empty() ? c.windows : c.outcome;
  // Canonical, so paths built from it compare equal to the link-free paths the starter logs.
  const fs::path root = fs::canonical(test_directory());
  const fs::path install = root / c.install;
  // Stops the test only on a fatal failure inside set_up; its EXPECT failures are recorded and the
  // run goes on.
  ASSERT_NO_FATAL_FAILURE(set_up(root, install, c));
  const fs::path record = record_file(c, expected, root, install);

  std::vector<std::string> subdirectories;
  for (int run = 1; run <= c.runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::error_code error;
    // Removed before each run, so a record left by an earlier run cannot satisfy this run's wait.
    fs::remove(record, error);
    // Taken before each run, so after the loop it holds the subdirectories that existed before the
    // last run, which its listing lines must match.
    subdirectories = subdirectory_names(install);
    EXPECT_EQ(expected.exit_code,
              run_starter(install / starter_binary().filename(), c.args,
                          working_directory(c, root, install),
                          path_for(c.opener, root), root));
    if (!expected.started.empty()) {
      EXPECT_EQ(expected_record(c, expected, root, install),
                wait_for_record(record))
          << "what " << expected.started << " was started with";
    }
  }

  expect_run_messages(c, expected, root, install, subdirectories);
  expect_layout(install, c, expected);
  // When nothing was meant to start, no record may exist anywhere below |root|, the stub opener's
  // directory included.
  if (expected.started.empty())
    expect_nothing_started(root);
}
