// SPDX-License-Identifier: Apache-2.0
// What the harness checks after a run: the messages in the log or on the
// console, the install directory's layout, and what was started.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "testing/log_line_form.h"
#include "testing/test_directory.h"

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

const char kFileLine[] = "[info] the file path:";
const char kRemoveLine[] = "[info] remove file path:";
const char kStaysLine[] = "[warning] remove file path error:";
const char kKeptLine[] = "[info] kept by:";
const char kUpdateLine[] = "[info] kept for the update in kivo.xml.new:";
const char kRemovedLine[] = "[info] removed:";
const char kLaterLine[] = "[info] in use, goes on a later start:";
const char kRunErrorLine[] = "[info] app run error:";
const char kAppFileLine[] = "[info] app file:";
const char kConfigFileLine[] = "[info] config file:";
const char kAnnouncementUnreadable[] =
    "[warning] kivo.xml.new unreadable, nothing removed!";
const char kAnnouncementAdvice[] = "[info] kivo.xml.new: an installer writes";

// |messages| with the run of subdirectory lines put in order of path, each
// "remove" line staying behind its "the file path" line: listing order is
// the file system's.
std::vector<std::string> sort_listing(std::vector<std::string> messages) {
  auto begin = std::find_if(messages.begin(), messages.end(),
                            [](auto& m) { return starts_with(m, kFileLine); });
  std::vector<std::vector<std::string>> groups;
  auto end = begin;
  for (; end != messages.end(); ++end) {
    if (starts_with(*end, kFileLine))
      groups.push_back({*end});
    else if (starts_with(*end, kRemoveLine) || starts_with(*end, kStaysLine) ||
             starts_with(*end, kKeptLine) || starts_with(*end, kUpdateLine) ||
             starts_with(*end, kRemovedLine) || starts_with(*end, kLaterLine))
      groups.back().push_back(*end);
    else
      break;
  }
  std::sort(groups.begin(), groups.end());
  std::vector<std::string> sorted(messages.begin(), begin);
  for (const auto& group : groups)
    sorted.insert(sorted.end(), group.begin(), group.end());
  sorted.insert(sorted.end(), end, messages.end());
  return sorted;
}

// The line after |at| in |messages| starts with |prefix|.
bool followed_by(const std::vector<std::string>& messages, size_t at,
                 const char* prefix) {
  return at + 1 < messages.size() && starts_with(messages[at + 1], prefix);
}

// |messages| with the lines every run writes for support where a row does
// not spell them out: which kivo runs, after "kivo runing..."; the program,
// before its start or the failure to find it; the words for an error
// number after it; what was wrong with kivo.xml after the failure to load
// it; and what to do about a kivo.xml.new that blocks the cleanup.
std::vector<std::string> with_support_lines(
    const std::vector<std::string>& messages) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string& message = messages[i];
    // The program is named once, before the working directory it gets.
    if ((message == kAppRun || message == kTargetMissing ||
         starts_with(message, kRunErrorLine) ||
         starts_with(message, "[warning] working directory gone")) &&
        std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
          return starts_with(line, kAppFileLine);
        }))
      lines.push_back(std::string(kAppFileLine) + "{*}");
    lines.push_back(message);
    if (message == kRunning && !followed_by(messages, i, "[info] kivo version:"))
      lines.push_back("[info] kivo version:{*}");
    if (starts_with(message, kRunErrorLine) &&
        !followed_by(messages, i, "[info] app run error "))
      lines.push_back("[info] app run error {*}");
    if (message == kLoadFailed && !followed_by(messages, i, kConfigFileLine))
      lines.push_back(std::string(kConfigFileLine) + "{*}");
    if (message == kAnnouncementUnreadable)
      lines.push_back(std::string(kAnnouncementAdvice) + "{*}");
  }
  return lines;
}

// |message| with each "{install:X}" made the path of X in |install| as the
// starter names it.
std::string with_install_paths(std::string message, const fs::path& install) {
  const std::string marker = "{install:";
  for (size_t at; (at = message.find(marker)) != std::string::npos;) {
    const size_t end = message.find('}', at);
    const std::string relative =
        message.substr(at + marker.size(), end - at - marker.size());
    message.replace(at, end + 1 - at, as_seen(install / relative));
  }
  return message;
}

// The expected messages: kListing made one line per subdirectory in
// |subdirectories| of |install|, each removed one followed by its removal.
std::vector<std::string> expected_messages(
    const Outcome& outcome, const fs::path& install,
    const std::vector<std::string>& subdirectories) {
  std::vector<std::string> messages;
  for (const std::string& message : outcome.messages) {
    if (message != kListing) {
      messages.push_back(with_install_paths(message, install));
      continue;
    }
    for (const std::string& name : subdirectories) {
      const std::string path = as_seen(install) + separator() + name;
      messages.push_back(kFileLine + path);
      if (contains(outcome.kept_for_update, name))
        messages.push_back(kUpdateLine + name);
      if (contains(outcome.removed, name) || contains(outcome.loose, name))
        messages.push_back(kRemoveLine + path);
      if (contains(outcome.removed, name))
        messages.push_back(kRemovedLine + path);
      for (const Outcome::Kept& kept : outcome.kept) {
        if (kept.name != name)
          continue;
        messages.push_back(kRemoveLine + path);
        messages.push_back(kStaysLine + path);
        messages.push_back(kKeptLine + as_seen(install / expand(kept.by)) + " (" +
                           kept.reason + ")");
        if (starts_with(kept.reason, "in use"))
          messages.push_back(kLaterLine + path);
      }
    }
  }
  return sort_listing(with_support_lines(messages));
}

// Each actual message that fits its expected one's "{n}" (a number) or
// "{*}" (any text) made equal to it, so that a comparison shows only real
// differences.
void match_numbers(const std::vector<std::string>& expected,
                   std::vector<std::string>* actual) {
  for (size_t i = 0; i < expected.size() && i < actual->size(); ++i) {
    const size_t any = expected[i].find("{*}");
    if (any != std::string::npos) {
      const std::string& line = (*actual)[i];
      const std::string suffix = expected[i].substr(any + 3);
      if (starts_with(line, expected[i].substr(0, any)) &&
          line.size() >= any + suffix.size() &&
          line.compare(line.size() - suffix.size(), suffix.size(), suffix) ==
              0)
        (*actual)[i] = expected[i];
      continue;
    }
    const size_t at = expected[i].find("{n}");
    if (at == std::string::npos)
      continue;
    const std::string prefix = expected[i].substr(0, at);
    const std::string suffix = expected[i].substr(at + 3);
    const std::string& line = (*actual)[i];
    if (line.size() <= prefix.size() + suffix.size() ||
        !starts_with(line, prefix) ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string number =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    if (number.find_first_not_of("0123456789") == std::string::npos)
      (*actual)[i] = expected[i];
  }
}

void expect_messages(const std::vector<std::string>& expected,
                     std::vector<std::string> actual, const char* where) {
  actual = sort_listing(actual);
  match_numbers(expected, &actual);
  EXPECT_EQ(expected, actual) << where;
}

// |line| without the "\r" that ends it before the "\n" on Windows; fails
// when the line ends otherwise.
std::string without_line_end(std::string line, const char* where) {
  const bool crlf = !line.empty() && line.back() == '\r';
  EXPECT_EQ(windows_mode(), crlf) << where << ": line end of " << line;
  if (crlf)
    line.pop_back();
  EXPECT_EQ(line.find('\r'), std::string::npos) << where << ": " << line;
  return line;
}

// The messages of console output as "[tag] text", line ends as in the log.
// Under a launcher, lines not of the console's form are the launcher's own
// and are passed over.
std::vector<std::string> console_messages(const fs::path& file,
                                          const char* where) {
  std::vector<std::string> messages;
  for (const std::string& line : split_lines(read_file(file), where)) {
    std::string bare = line;
    if (!bare.empty() && bare.back() == '\r')
      bare.pop_back();
    std::string message;
    if (tagged_message(bare, ": ", &message)) {
      without_line_end(line, where);
      messages.push_back(message);
    } else if (launcher().empty()) {
      ADD_FAILURE() << where << " line out of form: " << line;
    }
  }
  return messages;
}

// |messages| without the warnings that a version stays, for the versions
// whose removal is not checked.
std::vector<std::string> without_loose_warnings(
    std::vector<std::string> messages, const Outcome& outcome,
    const fs::path& install) {
  for (const std::string& name : outcome.loose) {
    const std::string warning =
        kStaysLine + as_seen(install) + separator() + name;
    auto at = std::find(messages.begin(), messages.end(), warning);
    if (at == messages.end())
      continue;
    // With the line that says which entry kept it.
    const bool reason_follows =
        at + 1 != messages.end() && starts_with(*(at + 1), kKeptLine);
    messages.erase(at, at + (reason_follows ? 2 : 1));
  }
  // Whether it went is not checked either.
  for (const std::string& name : outcome.loose) {
    const std::string gone =
        kRemovedLine + as_seen(install) + separator() + name;
    messages.erase(std::remove(messages.begin(), messages.end(), gone),
                   messages.end());
  }
  return messages;
}

// With the log file blocked, errors go to standard error after the notice
// that the log could not open, and everything else to standard output.
void expect_console(const std::vector<std::string>& expected,
                    const fs::path& root) {
  std::vector<std::string> out;
  std::vector<std::string> err = {"[error] Failed to open log file"};
  for (const std::string& message : expected)
    (starts_with(message, "[error]") ? err : out).push_back(message);
  expect_messages(out, console_messages(root / "stdout", "stdout"), "stdout");
  expect_messages(err, console_messages(root / "stderr", "stderr"), "stderr");
}

// The path of a layout entry and its first component.
std::string entry_path(const std::string& entry) {
  std::string path = expand(
      entry.substr(0, std::min(entry.find(" -> "), entry.find(" := "))));
  if (path.back() == '/' || path.back() == '|')
    path.pop_back();
  return path;
}

std::string first_component(const std::string& path) {
  return path.substr(0, path.find('/'));
}

}  // namespace

// |text| cut into lines at "\n", which must end the last line too.
std::vector<std::string> split_lines(const std::string& text,
                                     const char* where) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << where << ": last line not ended";
  return lines;
}

// The messages of the log file as "[tag] text", each line's form checked.
std::vector<std::string> log_messages(const fs::path& log) {
  // "hh:mm:ss.mmm:  [tag] text"
  std::vector<std::string> messages;
  for (const std::string& line : split_lines(read_file(log), "kivo.log")) {
    const std::string bare = without_line_end(line, "kivo.log");
    std::string message;
    if (is_log_time(bare.substr(0, 12)) && bare.compare(12, 4, ":  [") == 0 &&
        tagged_message(std::string_view(bare).substr(16), "] ", &message))
      messages.push_back(message);
    else
      ADD_FAILURE() << "kivo.log line out of form: " << bare;
  }
  return messages;
}

void expect_run_messages(const Case& c, const Outcome& expected,
                         const fs::path& root, const fs::path& install,
                         const std::vector<std::string>& subdirectories) {
  const std::vector<std::string> messages =
      expected_messages(expected, install, subdirectories);
  if (contains(c.layout, "kivo.log/"))
    expect_console(messages, root);
  else
    expect_messages(messages,
                    without_loose_warnings(log_messages(install / "kivo.log"),
                                           expected, install),
                    "kivo.log");
}

// Removed subdirectories are gone, with all they held; every other entry of
// the layout is still there.
void expect_layout(const fs::path& install, const Case& c,
                   const Outcome& outcome) {
  for (const std::string& entry : c.layout) {
    const std::string path = entry_path(entry);
    const std::string top = first_component(path);
    if (contains(outcome.loose, top))
      continue;
    std::error_code error;
    const bool present = fs::exists(fs::symlink_status(install / path, error));
    EXPECT_EQ(!contains(outcome.removed, top), present) << path;
  }
}

// Waits until |file| exists, at most |seconds|; false when it never did.
bool wait_for_file(const fs::path& file, int seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::error_code error;
  while (!fs::exists(file, error)) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The items a started program recorded in |file|, once it has; none when it
// has not after 30 s.
std::optional<std::vector<std::string>> wait_for_record(const fs::path& file) {
  if (!wait_for_file(file, 30))
    return std::nullopt;
  std::vector<std::string> items;
  const std::string text = read_file(file);
  for (size_t start = 0, end; (end = text.find('\0', start)) != text.npos;
       start = end + 1)
    items.push_back(text.substr(start, end - start));
  return items;
}

// Where the started program's record lands, and what it must hold: its
// working directory, then the arguments.
fs::path record_file(const Case& c, const Outcome& outcome,
                     const fs::path& root, const fs::path& install) {
  if (c.opener == kStubOpener && !windows_mode())
    return root / "stub-bin" / "received";
  return (install / expand(outcome.started)).parent_path() / "received";
}

std::vector<std::string> expected_record(const Case& c, const Outcome& outcome,
                                         const fs::path& root,
                                         const fs::path& install) {
  std::vector<std::string> items = {
      outcome.started_in.empty()
          ? as_seen(working_directory(c, root, install))
          : as_seen(install / outcome.started_in)};
  if (c.opener == kStubOpener && !windows_mode())
    items.push_back(as_seen(install) + separator() + outcome.started);
  else
    items.insert(items.end(), c.args.begin(), c.args.end());
  return items;
}

// No record anywhere: nothing was started.
void expect_nothing_started(const fs::path& root) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end;
       !error && it != end; it.increment(error))
    EXPECT_NE(it->path().filename(), "received") << it->path();
}
