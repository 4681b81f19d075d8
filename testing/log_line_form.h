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
/// then |after|, then a rest without a line break; if so, |message| is
/// "[tag] rest".
inline bool tagged_message(std::string_view text, std::string_view after,
                           std::string* message) {
  for (const std::string_view tag : {"debug", "info", "warning", "error"}) {
    if (text.substr(0, tag.size()) != tag ||
        text.substr(tag.size(), after.size()) != after)
      continue;
    const std::string_view rest = text.substr(tag.size() + after.size());
    if (rest.find_first_of("\r\n") != std::string_view::npos) return false;
    message->assign("[").append(tag).append("] ").append(rest);
    return true;
  }
  return false;
}

#endif  // KIVO_TESTING_LOG_LINE_FORM_H_
