// SPDX-License-Identifier: Apache-2.0
// Whether the file system under the tests takes names as Windows does.
#ifndef KIVO_TESTING_WINDOWS_NAMES_H_
#define KIVO_TESTING_WINDOWS_NAMES_H_

/// True in the Windows build: trailing dots and blanks are dropped from a
/// name and "\" separates names, so "1.0.0.6." and "x\..\1.0.0.6" name
/// 1.0.0.6.
#ifdef _WIN32
inline constexpr bool kWindowsNames = true;
#else
inline constexpr bool kWindowsNames = false;
#endif

#endif  // KIVO_TESTING_WINDOWS_NAMES_H_
