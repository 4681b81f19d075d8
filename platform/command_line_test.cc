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
      {"\"C:\\Program Files\\kivo.exe\" \"x\"\" y\"",
       "\"x\"\" y\""},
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

TEST(FitsCommandLine, CountsQuotesBlankAndTerminator) {
  EXPECT_TRUE(fits_command_line(100, kMaxCommandLine - 104));
  EXPECT_FALSE(fits_command_line(100, kMaxCommandLine - 103));
  EXPECT_FALSE(fits_command_line(kMaxCommandLine, 0));
}

TEST(Utf16Length, CountsCodeUnits) {
  EXPECT_EQ(utf16_length(""), 0U);
  EXPECT_EQ(utf16_length("abc"), 3U);
  EXPECT_EQ(utf16_length("\xc3\xa4\xe4\xb8\xad"), 2U);
  EXPECT_EQ(utf16_length("\xf0\x9f\x98\x80x"), 3U);
}

TEST(Wtf8, CarriesAnyUtf16TextToBytesAndBack) {
  const struct {
    const char* name;
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {"ASCII", u"-x \"b c\"", "-x \"b c\""},
      {"BMP and a pair", u"\u00e4\u20ac\U0001F600",
       "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"unpaired surrogates",
       std::u16string(u"a") + char16_t{0xD800} + u"b " + char16_t{0xDC00},
       "a\xED\xA0\x80" "b \xED\xB0\x80"},
      {"trailing before leading",
       std::u16string{char16_t{0xDC00}, char16_t{0xD800}},
       "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wtf8_from_utf16(c.text), c.bytes);
    EXPECT_TRUE(utf16_from_wtf8(c.bytes) == c.text);
  }
}

TEST(Wtf8, ShowsWhatUtf8CannotHoldAsAReplacementCharacter) {
  EXPECT_EQ(displayable_utf8("a\xED\xA0\x80" "b \xC3\xA4"),
            "a\xEF\xBF\xBD" "b \xC3\xA4");
  // Bytes that start no sequence become U+FFFD on the way to UTF-16.
  EXPECT_TRUE(utf16_from_wtf8("a\xFF" "b\xC3") == u"a\uFFFDb\uFFFD");
}

}  // namespace
