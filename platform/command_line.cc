// SPDX-License-Identifier: Apache-2.0
#include "platform/command_line.h"

#include <cstdint>

namespace {

bool needs_quotes(const std::string& argument) {
  return argument.empty() ||
         argument.find_first_of(" \t\n\v\"") != std::string::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string quote_argument(const std::string& argument) {
  if (!needs_quotes(argument))
    return argument;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only in front of a quote: there each one is doubled,
    // and one more escapes the quote itself.
    if (c == '"')
      quoted.append(backslashes * 2 + 1, '\\');
    else
      quoted.append(backslashes, '\\');
    quoted += c;
    backslashes = 0;
  }
  // The closing quote follows, so trailing backslashes are doubled too.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string join_arguments(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0)
      line += ' ';
    line += quote_argument(arguments[i]);
  }
  return line;
}

std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> arguments;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && is_blank(line[i]))
      ++i;
    if (i == n)
      return arguments;
    std::string argument;
    bool in_quotes = false;
    while (i < n && (in_quotes || !is_blank(line[i]))) {
      size_t backslashes = 0;
      while (i < n && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < n && line[i] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else if (in_quotes && i + 1 < n && line[i + 1] == '"') {
          // A doubled quote inside quotes stands for one quote.
          argument += '"';
          ++i;
        } else {
          in_quotes = !in_quotes;
        }
        ++i;
      } else {
        argument.append(backslashes, '\\');
        if (i < n && (in_quotes || !is_blank(line[i])))
          argument += line[i++];
      }
    }
    arguments.push_back(argument);
  }
}

std::string command_line_tail(const std::string& line) {
  size_t i = 0;
  bool in_quotes = false;
  while (i < line.size()) {
    const char c = line[i++];
    if (c == '"')
      in_quotes = !in_quotes;
    else if (!in_quotes && is_blank(c))
      break;
  }
  while (i < line.size() && is_blank(line[i]))
    ++i;
  return line.substr(i);
}

bool fits_command_line(size_t program_length, size_t params_length) {
  // Two quotes, a blank and the terminating NUL.
  return program_length + params_length + 4 <= kMaxCommandLine;
}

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
  const int trail = lead < 0x80 ? 0
                    : lead >= 0xC2 && lead < 0xE0 ? 1
                    : lead >= 0xE0 && lead < 0xF0 ? 2
                    : lead >= 0xF0 && lead < 0xF5 ? 3
                                                  : -1;
  if (trail < 0) {
    ++*i;
    return 0xFFFD;
  }
  uint32_t code_point = trail == 0 ? lead : lead & (0x3F >> trail);
  for (int k = 1; k <= trail; ++k) {
    const auto byte = *i + k < text.size()
                          ? static_cast<unsigned char>(text[*i + k])
                          : 0;
    if ((byte & 0xC0) != 0x80) {
      ++*i;
      return 0xFFFD;
    }
    code_point = code_point << 6 | (byte & 0x3F);
  }
  const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
  if (code_point < least[trail] || code_point > 0x10FFFF) {
    ++*i;
    return 0xFFFD;
  }
  *i += static_cast<size_t>(trail) + 1;
  return code_point;
}

}  // namespace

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

std::string wtf8_from_utf16(const std::u16string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t unit = text[i];
    if (is_leading_surrogate(unit) && i + 1 < text.size() &&
        is_trailing_surrogate(text[i + 1])) {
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
    if (code_point >= 0xD800 && code_point < 0xE000)
      append_wtf8(0xFFFD, &shown);
    else
      shown.append(text, start, i - start);
  }
  return shown;
}
