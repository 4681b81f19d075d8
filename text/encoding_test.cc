// SPDX-License-Identifier: Apache-2.0
#include "text/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
       "a\xED\xA0\x80"
       "b \xED\xB0\x80"},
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
  EXPECT_EQ(displayable_utf8("a\xED\xA0\x80"
                             "b \xC3\xA4"),
            "a\xEF\xBF\xBD"
            "b \xC3\xA4");
  // Bytes that start no sequence become U+FFFD on the way to UTF-16.
  EXPECT_TRUE(utf16_from_wtf8("a\xFF"
                              "b\xC3") == u"a\uFFFDb\uFFFD");
}

}  // namespace
