// SPDX-License-Identifier: Apache-2.0
// Text between the encodings kivo meets: UTF-8 inside, UTF-16 where Windows
// speaks, WTF-8 where UTF-16 that need not be valid (names, command lines)
// has to travel as bytes.
#ifndef KIVO_TEXT_ENCODING_H_
#define KIVO_TEXT_ENCODING_H_

#include <cstddef>
#include <string>

/// The length of the UTF-8 |text| in UTF-16 code units.
size_t utf16_length(const std::string& text);

/// |text| as WTF-8: UTF-8, except that a surrogate without its pair is
/// written as the three bytes UTF-8 would give its code point.  So any
/// UTF-16 text, valid or not (Windows names and command lines need not be),
/// survives the way to bytes and back.
std::string wtf8_from_utf16(const std::u16string& text);

/// The UTF-16 text that the WTF-8 |text| stands for; a byte that starts no
/// sequence becomes U+FFFD.
std::u16string utf16_from_wtf8(const std::string& text);

/// The WTF-8 |text| as UTF-8, each surrogate without its pair made U+FFFD:
/// what a UTF-8 log can show of it.
std::string displayable_utf8(const std::string& text);

/// The UTF-8 form of a text file's |bytes|: UTF-16 after a byte-order mark
/// (FF FE little endian, FE FF big endian), as Windows PowerShell writes
/// files; |bytes| as they stand without one.  False, *text untouched, for
/// malformed UTF-16: an odd length or a surrogate without its pair.
bool utf8_from_text_file(const std::string& bytes, std::string* text);

#endif  // KIVO_TEXT_ENCODING_H_
