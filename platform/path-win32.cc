// SPDX-License-Identifier: Apache-2.0
// Paths on Windows.  Every call of the platform layer goes through the wide
// API, with UTF-8 converted here at this boundary, so that non-ASCII paths
// and arguments work whatever the system's code page; and the forms a path
// takes for the file API past MAX_PATH and for the shell.

#include <windows.h>

#include <string>

#include "platform/platform-win32.h"
#include "platform/platform.h"

const char kPathSeparator = '\\';

std::wstring widen(const std::string& text) {
  if (text.empty())
    return std::wstring();
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, &wide[0], n);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty())
    return std::string();
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0,
                                    nullptr, nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, &text[0], n, nullptr,
                      nullptr);
  return text;
}

namespace {

const wchar_t kExtendedPrefix[] = L"\\\\?\\";

}  // namespace

std::wstring full_path(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0)
    return path;
  std::wstring full(size, L'\0');
  const DWORD n = GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
  if (n == 0 || n >= size)
    return path;
  full.resize(n);
  return full;
}

std::wstring extended_path(const std::wstring& original) {
  if (original.compare(0, 4, kExtendedPrefix) == 0)
    return original;
  std::wstring path = full_path(original);
  if (path.compare(0, 2, L"\\\\") == 0)
    return L"\\\\?\\UNC\\" + path.substr(2);
  if (path.size() > 2 && path[1] == L':' && path[2] == L'\\')
    return kExtendedPrefix + path;
  return path;
}

// The form documented for the shell.
std::wstring plain_path(const std::wstring& path) {
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    return L"\\\\" + path.substr(8);
  if (path.compare(0, 4, kExtendedPrefix) == 0)
    return path.substr(4);
  return path;
}

std::wstring extended_short_path(const std::wstring& path) {
  // The shell is bound to MAX_PATH.
  if (path.size() < MAX_PATH)
    return std::wstring();
  const std::wstring extended = extended_path(path);
  std::wstring short_path(extended.size() + 1, L'\0');
  const DWORD n = GetShortPathNameW(extended.c_str(), &short_path[0],
                                    static_cast<DWORD>(short_path.size()));
  if (n == 0 || n >= short_path.size())
    return std::wstring();
  short_path.resize(n);
  return short_path;
}

std::wstring shell_directory(const std::string& path) {
  const std::wstring short_path = extended_short_path(widen(path));
  return short_path.empty() ? widen(path) : plain_path(short_path);
}
