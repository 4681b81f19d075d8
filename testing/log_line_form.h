// SPDX-License-Identifier: Apache-2.0
// The forms of the lines kivo writes, checked by hand: the tests read every
// line of every run, and <regex> cost more to compile than the tests it
// served.
#ifndef KIVO_TESTING_LOG_LINE_FORM_H_
#define KIVO_TESTING_LOG_LINE_FORM_H_

#include <string>
#include <string_view>

/// Whether |text| is |shape| exactly, each '#' of |shape| standing for one
/// ASCII digit and every other character for itself.
inline bool has_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '#' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

/// Whether |text| is a time of day as kivo.log starts each line with it,
/// "hh:mm:ss.mmm".
inline bool is_log_time(std::string_view text) {
  return has_shape(text, "##:##:##.###");
}

/// Whether |text| is one of the log's tags (debug, info, warning, error),
/// then |after|, then a rest without a line break; the tag and the rest go
/// to |tag| and |rest|.
inline bool split_log_tag(std::string_view text, std::string_view after,
                          std::string* tag, std::string* rest) {
  for (const std::string_view name : {"debug", "info", "warning", "error"}) {
    if (text.substr(0, name.size()) != name ||
        text.substr(name.size(), after.size()) != after)
      continue;
    const std::string_view tail = text.substr(name.size() + after.size());
    if (tail.find_first_of("\r\n") != std::string_view::npos) return false;
    *tag = name;
    *rest = tail;
    return true;
  }
  return false;
}

#endif  // KIVO_TESTING_LOG_LINE_FORM_H_
