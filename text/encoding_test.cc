// SPDX-License-Identifier: Apache-2.0
#include "text/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each check counts UTF-16 units. A two-byte and a three-byte sequence take one unit each, giving
// 2. A four-byte sequence needs a surrogate pair, so with the x it gives 3.
TEST(Utf16Length, CountsCodeUnits) {
  EXPECT_EQ(utf16_length(""), 0U);
  EXPECT_EQ(utf16_length("abc"), 3U);
  EXPECT_EQ(utf16_length("\xc3\xa4\xe4\xb8\xad"), 2U);
  EXPECT_EQ(utf16_length("\xf0\x9f\x98\x80x"), 3U);
}

TEST(Wtf8, CarriesAnyUtf16TextToBytesAndBack) {
  // Each case is checked both ways, so its bytes must be exactly what wtf8_from_utf16 writes and
  // must decode back to the same units. A trailing unit followed by a leading one forms no pair,
  // so each gets its own three bytes.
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
    // The comparison sits inside EXPECT_TRUE, so a failure reports no values.
    EXPECT_TRUE(utf16_from_wtf8(c.bytes) == c.text);
  }
}

TEST(Wtf8, ShowsWhatUtf8CannotHoldAsAReplacementCharacter) {
  // Only the three bytes of the unpaired surrogate become EF BF BD; the valid two-byte sequence
  // after it is kept.
  EXPECT_EQ(displayable_utf8("a\xED\xA0\x80"
                             "b \xC3\xA4"),
            "a\xEF\xBF\xBD"
            "b \xC3\xA4");
  // Bytes that start no sequence become U+FFFD on the way to UTF-16.
  EXPECT_TRUE(utf16_from_wtf8("a\xFF"
                              "b\xC3") == u"a\uFFFDb\uFFFD");
}

// |units| as the bytes of a UTF-16 file: the byte-order mark, then each
// unit little or big endian.
std::string utf16_file(const std::u16string& units, bool little) {
  // The mark comes first in the chosen byte order. Each unit is then split into its low and high
  // byte, low first for little endian; for example, 0x00E4 gives E4 00.
  std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
  for (const char16_t unit : units) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += little ? std::string{low, high} : std::string{high, low};
  }
  return bytes;
}

// A text file's bytes as UTF-8: UTF-16 after its byte-order mark, anything
// else as it stands; malformed UTF-16 is refused and the text left as it was.
TEST(Utf8FromTextFile, DecodesUtf16AfterItsMarkAndRefusesMalformedUtf16) {
  // The text holds a BMP character and a surrogate pair, so both byte orders exercise pair
  // decoding. The utf8 string is the expected result.
  const std::u16string text = u"<a b='\u00e4\U0001F600'/>";
  const std::string utf8 = "<a b='\xC3\xA4\xF0\x9F\x98\x80'/>";
  const std::string refused = "(refused)";
  // Bytes without a whole FF FE or FE FF mark pass through unchanged, even after a UTF-8 mark.
  const struct {
    const char* name;
    std::string bytes;
    std::string text;  // |refused| when refused
  } cases[] = {
      {"UTF-8 stays as it stands", utf8, utf8},
      {"UTF-8 with its own mark stays", "\xEF\xBB\xBF" + utf8,
       "\xEF\xBB\xBF" + utf8},
      {"empty", "", ""},
      {"one byte of a mark", "\xFF", "\xFF"},
      {"FF then not FE", std::string("\xFF\x00", 2),
       std::string("\xFF\x00", 2)},
      {"little endian", utf16_file(text, true), utf8},
      {"big endian", utf16_file(text, false), utf8},
      {"mark alone", "\xFF\xFE", ""},
      {"a NUL unit kept", utf16_file(std::u16string(1, u'\0'), true),
       std::string(1, '\0')},
      {"odd length", utf16_file(text, true) + "x", refused},
      {"leading surrogate alone",
       utf16_file(std::u16string{char16_t{0xD800}, u'a'}, true), refused},
      {"trailing surrogate alone",
       utf16_file(std::u16string{u'a', char16_t{0xDC00}}, false), refused},
      {"trailing before leading",
       utf16_file(std::u16string{char16_t{0xDC00}, char16_t{0xD800}}, true),
       refused},
      {"leading surrogate at the end",
       utf16_file(u"a" + std::u16string(1, char16_t{0xDBFF}), true), refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the sentinel means a refused case, which must leave the text untouched, still
    // reads "(refused)", while an accepted case must overwrite it.
    std::string decoded = refused;
    EXPECT_EQ(utf8_from_text_file(c.bytes, &decoded), c.text != refused);
    EXPECT_EQ(decoded, c.text);
  }
}

}  // namespace
