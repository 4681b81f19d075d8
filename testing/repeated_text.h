// SPDX-License-Identifier: Apache-2.0
#ifndef KIVO_TESTING_REPEATED_TEXT_H_
#define KIVO_TESTING_REPEATED_TEXT_H_

#include <cstddef>
#include <string>

/// |piece| |times| times over.
inline std::string repeat(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

#endif  // KIVO_TESTING_REPEATED_TEXT_H_
