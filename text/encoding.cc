// SPDX-License-Identifier: Apache-2.0
#include "text/encoding.h"

#include <cstdint>

// Counts by lead bytes without validating: "a€😀" is 1 + 3 + 4 bytes and 1 + 1 + 2 = 4 units.
size_t utf16_length(const std::string& text) {
  size_t units = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Every sequence has one lead byte; a four-byte one needs two units.
    if ((byte & 0xC0) != 0x80)
      ++units;
    if (byte >= 0xF0)
      ++units;
  }
  return units;
}

namespace {

// Encodes any value up to 0x10FFFF, lone surrogates included, which WTF-8 keeps: U+20AC has two
// trail bytes, giving E2 82 AC.
void append_wtf8(uint32_t code_point, std::string* text) {
  if (code_point < 0x80) {
    *text += static_cast<char>(code_point);
    return;
  }
  const int trail = code_point < 0x800 ? 1 : code_point < 0x10000 ? 2 : 3;
  const unsigned lead[] = {0, 0xC0, 0xE0, 0xF0};
  *text += static_cast<char>(lead[trail] | code_point >> (6 * trail));
  for (int i = trail - 1; i >= 0; --i)
    *text += static_cast<char>(0x80 | ((code_point >> (6 * i)) & 0x3F));
}

bool is_leading_surrogate(uint32_t unit) {
  return unit >= 0xD800 && unit < 0xDC00;
}

bool is_trailing_surrogate(uint32_t unit) {
  return unit >= 0xDC00 && unit < 0xE000;
}

// The code point of the sequence at |text|[*i], moving *i past it; U+FFFD
// (one byte passed) where no sequence starts.  Surrogate code points are
// taken as they stand.
uint32_t next_code_point(const std::string& text, size_t* i) {
  const auto lead = static_cast<unsigned char>(text[*i]);
  // A lead of C0 or C1 can only start an overlong form, and one from F5 up can only exceed
  // 0x10FFFF; continuation bytes as leads also get -1.
  const int trail = lead < 0x80                   ? 0
                    : lead >= 0xC2 && lead < 0xE0 ? 1
                    : lead >= 0xE0 && lead < 0xF0 ? 2
                    : lead >= 0xF0 && lead < 0xF5 ? 3
                                                  : -1;
  if (trail < 0) {
    ++*i;
    return 0xFFFD;
  }
  // 0x3F >> trail keeps the lead's 5, 4 or 3 payload bits.
  uint32_t code_point = trail == 0 ? lead : lead & (0x3F >> trail);
  for (int k = 1; k <= trail; ++k) {
    // A byte past the end reads as 0 and fails the continuation test, so a cut-off sequence gives
    // U+FFFD without reading beyond the string.
    const auto byte =
        *i + k < text.size() ? static_cast<unsigned char>(text[*i + k]) : 0;
    if ((byte & 0xC0) != 0x80) {
      // Only the lead is passed, so the byte that broke the sequence is tried again as a lead.
      ++*i;
      return 0xFFFD;
    }
    code_point = code_point << 6 | (byte & 0x3F);
  }
  const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms such as E0 80 80, whose 0 is below 0x800, and F4 90 80 80, above
  // 0x10FFFF.
  if (code_point < least[trail] || code_point > 0x10FFFF) {
    ++*i;
    return 0xFFFD;
  }
  *i += static_cast<size_t>(trail) + 1;
  return code_point;
}

}  // namespace

std::string wtf8_from_utf16(const std::u16string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t unit = text[i];
    if (is_leading_surrogate(unit) && i + 1 < text.size() &&
        is_trailing_surrogate(text[i + 1])) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600; a surrogate that is not part of such a
      // pair goes on by itself.
      append_wtf8(0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00),
                  &bytes);
    } else {
      append_wtf8(unit, &bytes);
    }
  }
  return bytes;
}

std::u16string utf16_from_wtf8(const std::string& text) {
  std::u16string units;
  for (size_t i = 0; i < text.size();) {
    const uint32_t code_point = next_code_point(text, &i);
    // Surrogates and U+FFFD fit one unit, so a lone surrogate written by wtf8_from_utf16 comes
    // back as the same unit.
    if (code_point < 0x10000) {
      units += static_cast<char16_t>(code_point);
    } else {
      units += static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
    }
  }
  return units;
}

std::string displayable_utf8(const std::string& text) {
  std::string shown;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const uint32_t code_point = next_code_point(text, &i);
    // Surrogate code points are replaced; every other sequence is copied as its own bytes.
    if (code_point >= 0xD800 && code_point < 0xE000)
      append_wtf8(0xFFFD, &shown);
    else
      shown.append(text, start, i - start);
  }
  return shown;
}

namespace {

// True when every surrogate of |text| is one of a pair, leading then
// trailing.
bool is_well_formed_utf16(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_leading_surrogate(text[i]) && i + 1 < text.size() &&
        is_trailing_surrogate(text[i + 1]))
      ++i;
    else if (is_leading_surrogate(text[i]) || is_trailing_surrogate(text[i]))
      return false;
  }
  return true;
}

// The code units of |bytes| from |start| on, two bytes each.
std::u16string utf16_units(const std::string& bytes, size_t start,
                           bool little_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Stops short of a last odd byte; utf8_from_text_file rejects odd lengths before calling.
  for (size_t i = start; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    units += static_cast<char16_t>(little_endian ? first | second << 8
                                                 : first << 8 | second);
  }
  return units;
}

}  // namespace

bool utf8_from_text_file(const std::string& bytes, std::string* text) {
  // A byte-order mark of FF FE means little-endian and FE FF big-endian; with neither, the bytes
  // are returned unchecked.
  const bool little = bytes.compare(0, 2, "\xFF\xFE") == 0;
  if (!little && bytes.compare(0, 2, "\xFE\xFF") != 0) {
    *text = bytes;
    return true;
  }
  // With the two-byte mark, an odd total leaves half a unit, which fails rather than being
  // dropped.
  if (bytes.size() % 2 != 0)
    return false;
  const std::u16string units = utf16_units(bytes, 2, little);
  if (!is_well_formed_utf16(units))
    return false;
  // Well-formed UTF-16 has no surrogate for WTF-8 to keep: this is UTF-8.
  *text = wtf8_from_utf16(units);
  return true;
}
