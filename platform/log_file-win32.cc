// SPDX-License-Identifier: Apache-2.0
// The log file on Windows: kivo.log opened as itself, never through a link,
// and the previous run's log kept under a name of its own (the very file
// checked is renamed, through its handle).

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform-win32.h"
#include "platform/platform.h"

namespace {

// The file |path| opened as itself (a link as the link) with |access|, for
// its attributes; invalid when it does not open.
HANDLE open_log_entry(const std::filesystem::path& path, DWORD access) {
  return CreateFileW(extended_path(path.wstring()).c_str(),
                     access | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

// A log file as platform_open_log_file takes it: a writable plain file on
// disk with no other name.  Stores its size in |size|.
bool is_plain_log(HANDLE file, uint64_t* size) {
  BY_HANDLE_FILE_INFORMATION info;
  const DWORD not_plain = FILE_ATTRIBUTE_REPARSE_POINT |
                          FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
  if (GetFileType(file) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & not_plain) != 0 || info.nNumberOfLinks != 1)
    return false;
  *size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  return true;
}

// False when something other than a plain log file is at |path|.
bool free_for_log(const std::filesystem::path& path) {
  const HANDLE file = open_log_entry(path, 0);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  uint64_t size = 0;
  const bool plain = is_plain_log(file, &size);
  CloseHandle(file);
  return plain;
}

// Renames the file open as |file| to |to|, replacing a file there.
bool rename_open_file(HANDLE file, const std::filesystem::path& to) {
  const std::wstring name = extended_path(to.wstring());
  const size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, name.c_str(), bytes);
  return SetFileInformationByHandle(file, FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

PreviousLog platform_keep_previous_log(const std::filesystem::path& path,
                                       const std::filesystem::path& previous,
                                       uint64_t limit) {
  const HANDLE file = open_log_entry(path, DELETE);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ? kPreviousNone
                                                  : kPreviousRefused;
  uint64_t size = 0;
  PreviousLog result = kPreviousRefused;
  if (is_plain_log(file, &size) && size > limit)
    result = kPreviousTooLarge;
  else if (is_plain_log(file, &size) && free_for_log(previous) &&
           rename_open_file(file, previous))
    result = kPreviousKept;
  CloseHandle(file);
  return result;
}

namespace {

// Opens the log file |path| as itself, never through a link: a symbolic
// link or junction is seen as the reparse point it is, and a directory does
// not open at all.  An existing file is opened without creating; only a
// name that holds nothing is created, exclusively, so that a dangling link
// (which Wine shows as nothing there) is never followed to create its
// target.
HANDLE open_log_handle(const std::wstring& path) {
  const DWORD access = GENERIC_READ | GENERIC_WRITE;
  const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE file = CreateFileW(path.c_str(), access, sharing, nullptr,
                            OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
    file = CreateFileW(path.c_str(), access, sharing, nullptr, CREATE_NEW,
                       flags, nullptr);
  return file;
}

}  // namespace

bool platform_open_log_file(const std::filesystem::path& path,
                            uint64_t keep_at_most, std::fstream* stream,
                            uint64_t* size_found) {
  const std::wstring name = extended_path(path.wstring());
  const HANDLE file = open_log_handle(name);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION info;
  // Read-only is honoured even where the process could write regardless
  // (an administrator under Wine, which maps the attribute to write bits).
  const DWORD not_plain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
  bool plain = GetFileType(file) == FILE_TYPE_DISK &&
               GetFileInformationByHandle(file, &info) &&
               (info.dwFileAttributes & not_plain) == 0 &&
               !is_link(file, info.dwFileAttributes) &&
               info.nNumberOfLinks == 1;
  if (plain) {
    *size_found = static_cast<uint64_t>(info.nFileSizeHigh) << 32 |
                  info.nFileSizeLow;
    if (*size_found > keep_at_most)
      plain = SetEndOfFile(file) != 0;
  }
  // Our handle shares no deletion, so the name cannot be moved to another
  // file before the stream opens it.
  if (plain)
    stream->open(std::filesystem::path(name),
                 std::ios::in | std::ios::out | std::ios::app);
  CloseHandle(file);
  return plain && stream->is_open();
}
