// SPDX-License-Identifier: Apache-2.0
// What the Windows files of the platform layer share.
#ifndef KIVO_PLATFORM_PLATFORM_WIN32_H_
#define KIVO_PLATFORM_PLATFORM_WIN32_H_

#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/tree_removal.h"

/// UTF-8 to UTF-16 and back.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& wide);

/// The form of a path that the file API accepts beyond MAX_PATH characters,
/// whatever the system's long-path setting.  The system takes such a path
/// literally, so it is made full first.
std::wstring extended_path(const std::wstring& original);

/// |path| without the extended prefix.
std::wstring plain_path(const std::wstring& path);

/// The volume and index of the entry at |path|, links followed; false when
/// the system cannot tell.
bool file_identity(const std::filesystem::path& path,
                   BY_HANDLE_FILE_INFORMATION* info);

/// The entry at |path|, links followed, opened for its attributes only and
/// shared every way; invalid when it does not open.
HANDLE open_for_identity(const std::filesystem::path& path);

/// True when |file|, of the attributes |attributes|, is a link (its reparse
/// tag a name surrogate); a reparse point of another tag is the file itself.
bool is_link(HANDLE file, DWORD attributes);

/// The name of the mutex that guards the directory |dir|, without its
/// namespace: the same for every path that reaches the directory.
std::wstring lock_name(const std::string& dir);

/// The removal engine's system calls on Windows (and under Wine).
TreeSystem windows_tree_system();

#endif  // KIVO_PLATFORM_PLATFORM_WIN32_H_
