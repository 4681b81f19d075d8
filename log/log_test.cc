// SPDX-License-Identifier: Apache-2.0
#include "log/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Expected standard output and standard error for one level; an empty string means nothing is
// written to that stream.
struct ConsoleCase {
  int level;
  const char* out;
  const char* err;
};

TEST(ConsoleLogSink, WritesEachLevelInItsFormToItsStream) {
  // Levels 7 and -1 lie outside 0 to 3 and must print nothing on either stream.
  const ConsoleCase cases[] = {
      {LOG_DEBUG, "debug: m 5%d\n", ""},
      {LOG_INFO, "info: m 5%d\n", ""},
      {LOG_WARNING, "warning: m 5%d\n", ""},
      {LOG_ERROR, "", "error: m 5%d\n"},
      {7, "", ""},
      {-1, "", ""},
  };
  for (const ConsoleCase& c : cases) {
    // Both streams are captured anew for each case, so one case's output cannot reach another's
    // check.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The argument's own %d is text, never a format.
    log_message(c.level, "m %d%s", 5, "%d");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.level;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.level;
  }
}

// What the console shows of a message: line breaks escaped, so that no
// message can forge a line of its own, and cut at 4095 characters, counted
// before the escapes.
TEST(ConsoleLogSink, EscapesLineBreaksAndCutsAt4095Characters) {
  // 4094 characters plus one more is 4095, the most the console's 4096-byte buffer keeps. In "line
  // feed as the 4095th character", the kept line feed is escaped to two characters and "zz" is
  // dropped.
  const std::string x4094(4094, 'x');
  const struct {
    const char* name;
    int level;
    std::string message;
    std::string out;
    std::string err;
  } cases[] = {
      {"line feed and a forged line", LOG_INFO,
       "kivo param:x\n12:53:00.000:  [error] forged\r\\n",
       "info: kivo param:x\\n12:53:00.000:  [error] forged\\r\\n\n", ""},
      {"carriage return and line feed, on the error stream", LOG_ERROR,
       "a\r\nb", "", "error: a\\r\\nb\n"},
      {"tab kept", LOG_INFO, "a\tb", "info: a\tb\n", ""},
      {"4095 characters kept whole", LOG_INFO, x4094 + "y",
       "info: " + x4094 + "y\n", ""},
      {"5000 characters cut to 4095", LOG_INFO, std::string(5000, 'x'),
       "info: " + x4094 + "x\n", ""},
      {"line feed as the 4095th character", LOG_INFO, x4094 + "\nzz",
       "info: " + x4094 + "\\n\n", ""},
      {"line feed just past the cut", LOG_INFO, x4094 + "y\nzz",
       "info: " + x4094 + "y\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // "%s" passes each message through untouched, so only the sink's cut and escaping shape the
    // output.
    log_message(c.level, "%s", c.message.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
}

}  // namespace
