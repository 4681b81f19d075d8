// SPDX-License-Identifier: Apache-2.0
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(QuoteArgument, QuotesOnlyWhatTheRuntimeWouldSplitOrStrip) {
  const struct {
    const char* argument;
    const char* quoted;
  } cases[] = {
      {"-x", "-x"},
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"", "\"\""},
      {"b c", "\"b c\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"dir\\ with\\", "\"dir\\ with\\\\\""},
      {"x\" -inject", "\"x\\\" -inject\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_argument(c.argument), c.quoted) << c.argument;
}

// The round trip must give back the same vector. The cases include empty arguments, lone quotes,
// backslash runs, line breaks and UTF-8 bytes, which pass through as plain chars.
TEST(JoinArguments, SplitsBackToTheSameArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-x", "y"},
      {"a", "b c"},
      {"", "", "x"},
      {"\"", "\\", "\\\\\"", "a\\\\"},
      {"x\" \"-evil", "ends with\\"},
      {"\xc3\xa4pfel", "\xe6\x97\xa5\xe6\x9c\xac \xe8\xaa\x9e"},
      {"line\nbreak", "v\vtab\t"},
  };
  for (const auto& arguments : cases)
    EXPECT_EQ(split_command_line(join_arguments(arguments)), arguments)
        << join_arguments(arguments);
}

// The cases cover blank runs, backslashes with and without a following quote, a doubled quote
// inside quotes, and an unterminated quote.
TEST(SplitCommandLine, FollowsTheRuntimeRules) {
  const struct {
    const char* line;
    std::vector<std::string> arguments;
  } cases[] = {
      {"", {}},
      {"  a \t b  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\\\\b", {"a\\\\b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\"b", {"a\"b"}},
      {"\"\"", {""}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"unterminated arg", {"unterminated arg"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_command_line(c.line), c.arguments) << c.line;
}

// The tail keeps the arguments' text as given, including doubled quotes and trailing blanks. A
// leading blank ends an empty program name at once.
TEST(CommandLineTail, DropsTheProgramNameAsTheRuntimeReadsIt) {
  const struct {
    const char* line;
    const char* tail;
  } cases[] = {
      {"kivo.exe", ""},
      {"kivo.exe ", ""},
      {"kivo.exe -x y", "-x y"},
      {"kivo.exe \t  \"a\"\"b c\" d  ", "\"a\"\"b c\" d  "},
      {"kivo.exe\t\"\"\"a b\"\"\"", "\"\"\"a b\"\"\""},
      {"\"C:\\Program Files\\kivo.exe\" \"x\"\" y\"", "\"x\"\" y\""},
      {"\"C:\\Program Files\\kivo.exe\"-x y", "y"},
      {"C:\\a\" b\"\\kivo.exe x", "x"},
      {"\"unterminated name x", ""},
      // The runtime's argv[0] is then empty, and the next word an argument.
      {"  kivo.exe x", "kivo.exe x"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(command_line_tail(c.line), c.tail) << c.line;
}

// These are the boundaries: 100 + (kMaxCommandLine - 104) + 4 is exactly the limit, and one more
// unit goes over. A program path of full length cannot fit even with no parameters.
TEST(FitsCommandLine, CountsQuotesBlankAndTerminator) {
  EXPECT_TRUE(fits_command_line(100, kMaxCommandLine - 104));
  EXPECT_FALSE(fits_command_line(100, kMaxCommandLine - 103));
  EXPECT_FALSE(fits_command_line(kMaxCommandLine, 0));
}

}  // namespace
