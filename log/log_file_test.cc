// SPDX-License-Identifier: Apache-2.0
#include "log/log_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "installdir/installdir.h"
#include "log/log.h"
#include "testing/log_line_form.h"
#include "testing/test_directory.h"

namespace {

// Logs one message through the file sink into a string stream.
std::string file_line(int level, const std::string& message) {
  std::ostringstream out;
  LogSink saved_sink = g_log_sink;
  void* saved_data = g_log_sink_data;
  g_log_sink = file_log_sink;
  g_log_sink_data = static_cast<std::ostream*>(&out);
  log_message(level, "%s", message.c_str());
  g_log_sink = saved_sink;
  g_log_sink_data = saved_data;
  return out.str();
}

TEST(FileLogSink, WritesTimeTwoBlanksTagAndMessage) {
  const struct {
    int level;
    const char* tag_and_message;
  } cases[] = {
      {LOG_DEBUG, "  [debug] kivo runing..."},
      {LOG_INFO, "  [info] kivo runing..."},
      {LOG_WARNING, "  [warning] kivo runing..."},
      {LOG_ERROR, "  [error] kivo runing..."},
      {9, "   kivo runing..."},
  };
  for (const auto& c : cases) {
    const std::string line = file_line(c.level, "kivo runing...");
    const size_t colon = line.find(':', 9);
    ASSERT_NE(colon, std::string::npos) << line;
    EXPECT_TRUE(is_log_time(line.substr(0, colon))) << line;
    EXPECT_EQ(line.substr(colon + 1), c.tag_and_message + std::string("\n"));
  }
}

// What kivo.log gets of a message: line breaks escaped, so that no message
// can forge a line of its own, and cut at 4094 characters, counted before
// the escapes.
TEST(FileLogSink, EscapesLineBreaksAndCutsAt4094Characters) {
  const std::string y4093(4093, 'y');
  const struct {
    const char* name;
    std::string message;
    std::string shown;
  } cases[] = {
      {"line feed and a forged line, tab kept",
       "x\n12:53:00.000:  [error] forged\r\\n\ttab",
       "x\\n12:53:00.000:  [error] forged\\r\\n\ttab"},
      {"carriage return and line feed", "a\r\nb", "a\\r\\nb"},
      {"4094 characters kept whole", y4093 + "z", y4093 + "z"},
      {"5000 characters cut to 4094", std::string(5000, 'y'), y4093 + "y"},
      {"line feed as the 4094th character", y4093 + "\nzz", y4093 + "\\n"},
      {"line feed just past the cut", y4093 + "z\nzz", y4093 + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = file_line(LOG_INFO, c.message);
    const std::string expected_end = ":  [info] " + c.shown + "\n";
    ASSERT_GE(line.size(), expected_end.size()) << line;
    EXPECT_EQ(line.substr(line.size() - expected_end.size()), expected_end);
    EXPECT_EQ(line.size(), expected_end.size() + 12)
        << "only the time before it";
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

TEST(FormatTimestamp, IsClockTimeWithThreeDigitMilliseconds) {
  EXPECT_TRUE(is_log_time(format_timestamp())) << format_timestamp();
}

// kivo.log beside the test program, where open_log_file puts it; empty
// when the program's directory cannot be had.
std::filesystem::path log_beside_tests() {
  std::string directory;
  if (!get_module_directory(&directory))
    return std::filesystem::path();
  return std::filesystem::u8path(directory) / "kivo.log";
}

TEST(LogFile, ReplacesThePreviousRunAndIsReadableWhileOpen) {
  const std::filesystem::path log_path = log_beside_tests();
  ASSERT_FALSE(log_path.empty());
  std::filesystem::path previous_path = log_path;
  previous_path += ".1";
  std::error_code error;
  std::filesystem::remove_all(previous_path, error);
  write_file(log_path, "line of an earlier run\n");
  ASSERT_TRUE(open_log_file(true));
  ASSERT_EQ(g_log_sink, file_log_sink);
  log_message(LOG_INFO, "kivo runing...");
  // Another reader, while the file is still open for writing.
  const std::string seen = read_file(log_path);
  close_log_file();
  EXPECT_EQ(g_log_sink, console_log_sink);
  std::filesystem::remove(log_path, error);
  EXPECT_EQ(read_file(previous_path), "line of an earlier run\n");
  std::filesystem::remove(previous_path, error);
  EXPECT_EQ(seen.find("earlier"), std::string::npos) << seen;
  EXPECT_NE(seen.find(":  [info] kivo runing..."), std::string::npos) << seen;
}

// Runs that add to kivo.log (the install directory was busy) find it of
// |size| bytes.
TEST(LogFile, AnAddingRunEmptiesALogOverTheBoundFirst) {
  const std::filesystem::path log_path = log_beside_tests();
  ASSERT_FALSE(log_path.empty());
  const size_t bound = kMaxLogBytes;
  const struct {
    size_t size;
    bool emptied;
  } cases[] = {{bound, false}, {bound + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    write_file(log_path, std::string(c.size - 1, 'x') + "\n");
    ASSERT_TRUE(open_log_file(false));
    log_message(LOG_INFO, "kivo runing...");
    close_log_file();
    const std::string log = read_file(log_path);
    std::error_code error;
    std::filesystem::remove(log_path, error);
    const size_t first_run_line = log.find(":  [");
    ASSERT_NE(first_run_line, std::string::npos);
    if (c.emptied) {
      EXPECT_EQ(log.find('x'), std::string::npos);
      EXPECT_EQ(log.find("  [warning] kivo.log over 1 MiB, emptied!"),
                first_run_line + 1);
    } else {
      EXPECT_EQ(first_run_line, c.size + 12);  // after the time text
    }
    EXPECT_NE(log.find("  [info] kivo runing..."), std::string::npos);
  }
}

// A run that adds to the log of a run still at work: the other run's lines
// go on arriving while it runs, and its own arrive together, at its end.
TEST(LogFile, AnAddingRunAddsItsLinesInOnePieceAtItsEnd) {
  const std::filesystem::path log_path = log_beside_tests();
  ASSERT_FALSE(log_path.empty());
  write_file(log_path, "");
  ASSERT_TRUE(open_log_file(false));
  log_message(LOG_INFO, "busy one");
  {
    std::ofstream other(log_path, std::ios::app | std::ios::binary);
    other << "the working run's line\n";
  }
  log_message(LOG_INFO, "busy two");
  const std::string before_end = read_file(log_path);
  close_log_file();
  const std::string log = read_file(log_path);
  std::error_code error;
  std::filesystem::remove(log_path, error);
  EXPECT_EQ(before_end, "the working run's line\n");
  const size_t one = log.find("  [info] busy one");
  const size_t two = log.find("  [info] busy two");
  ASSERT_NE(one, std::string::npos) << log;
  ASSERT_NE(two, std::string::npos) << log;
  EXPECT_EQ(log.rfind('\n', two - 1), log.find('\n', one)) << log;
  EXPECT_EQ(log.find("the working run's line\n"), 0U) << log;
}

// A run that empties kivo.log first keeps the run before as kivo.log.1,
// bounded and never through anything but a plain file.
TEST(LogFile, KeepsThePreviousRunAsKivoLog1) {
  const std::filesystem::path log_path = log_beside_tests();
  ASSERT_FALSE(log_path.empty());
  std::filesystem::path previous_path = log_path;
  previous_path += ".1";
  const std::string earlier = "line of the run before\n";
  const std::string over_bound(kMaxLogBytes + 1, 'x');
  const struct {
    const char* name;
    std::string log;          // kivo.log before the run
    bool previous_directory;  // a directory named kivo.log.1
    const char* previous;     // kivo.log.1 after the run
    const char* first_line;   // the run's first line, after the tag
  } cases[] = {
      {"kept", earlier, false, "line of the run before\n",
       "[info] kivo runing..."},
      {"over the bound", over_bound, false, "older run\n",
       "[warning] kivo.log over 1 MiB, emptied!"},
      {"kivo.log.1 a directory", earlier, true, "",
       "[warning] kivo.log could not become kivo.log.1, added to!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    std::filesystem::remove_all(previous_path, error);
    if (c.previous_directory)
      std::filesystem::create_directory(previous_path, error);
    else
      write_file(previous_path, "older run\n");
    write_file(log_path, c.log);
    ASSERT_TRUE(open_log_file(true));
    log_message(LOG_INFO, "kivo runing...");
    close_log_file();
    const std::string log = read_file(log_path);
    // A directory in its place stays as it was.
    EXPECT_EQ(std::filesystem::is_directory(previous_path),
              c.previous_directory);
    const std::string previous =
        c.previous_directory ? "" : read_file(previous_path);
    std::filesystem::remove(log_path, error);
    std::filesystem::remove_all(previous_path, error);
    EXPECT_EQ(previous, c.previous);
    // Added to only where it could not move.
    EXPECT_EQ(log.rfind(earlier, 0) == 0, c.previous_directory) << log;
    EXPECT_NE(log.find(std::string(":  ") + c.first_line), std::string::npos)
        << log.substr(0, 200);
    EXPECT_NE(log.find("  [info] kivo runing..."), std::string::npos);
  }
}

// A kivo.log that is a link is neither opened nor moved: kivo.log.1 is
// never a link either.
TEST(LogFile, NeverMovesALinkToKivoLog1) {
  const std::filesystem::path log_path = log_beside_tests();
  ASSERT_FALSE(log_path.empty());
  std::filesystem::path previous_path = log_path;
  previous_path += ".1";
  const std::filesystem::path elsewhere = test_directory() / "elsewhere.txt";
  write_file(elsewhere, "not a log\n");
  write_file(previous_path, "older run\n");
  std::error_code error;
  std::filesystem::remove(log_path, error);
  std::filesystem::create_symlink(elsewhere, log_path, error);
  if (error)
    GTEST_SKIP() << "no symbolic links here: " << error.message();
  EXPECT_FALSE(open_log_file(true));
  const bool still_link = std::filesystem::is_symlink(log_path);
  const std::string previous = read_file(previous_path);
  std::filesystem::remove(log_path, error);
  std::filesystem::remove(previous_path, error);
  EXPECT_TRUE(still_link);
  EXPECT_EQ(previous, "older run\n");
  EXPECT_EQ(read_file(elsewhere), "not a log\n");
}

}  // namespace
