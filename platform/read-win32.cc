// SPDX-License-Identifier: Apache-2.0
// Reading a whole file on Windows: opened shared every way, read patiently
// while another process holds it, and never past a limit.

#include <windows.h>

#include <string>
#include <utility>

#include "platform/patient_read.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"

namespace {

// Opens |path| for reading, shared every way.  A link at |path| opens as
// the link where |how| says so.
HANDLE open_for_reading(const std::wstring& path, ReadHow how) {
  const DWORD flags = how == kReadOnceNoLink ? FILE_FLAG_OPEN_REPARSE_POINT
                                             : FILE_ATTRIBUTE_NORMAL;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
  return CreateFileW(path.c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

// A file on disk, and opened as itself when |how| does not follow links: a
// directory does not open here at all.
bool is_disk_file(HANDLE file, ReadHow how) {
  if (GetFileType(file) != FILE_TYPE_DISK)
    return false;
  BY_HANDLE_FILE_INFORMATION info;
  return how != kReadOnceNoLink ||
         (GetFileInformationByHandle(file, &info) &&
          !is_link(file, info.dwFileAttributes));
}

// The file a read works on, for the calls of read_patiently.
struct ReadTarget {
  std::wstring path;
  ReadHow how;
  HANDLE file;
};

bool open_target(void* context, int* error) {
  auto* target = static_cast<ReadTarget*>(context);
  target->file = open_for_reading(target->path, target->how);
  *error = static_cast<int>(GetLastError());
  return target->file != INVALID_HANDLE_VALUE;
}

bool read_target(void* context, size_t limit, std::string* text,
                 int* error) {
  const HANDLE file = static_cast<ReadTarget*>(context)->file;
  *error = 0;
  if (!is_disk_file(file, static_cast<ReadTarget*>(context)->how))
    return false;
  // One byte past the limit tells a file that is too long, whatever its
  // size said when we looked.
  char buffer[8192];
  while (text->size() <= limit) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      *error = static_cast<int>(GetLastError());
      return false;
    }
    if (n == 0)
      break;
    text->append(buffer, n);
  }
  return true;
}

void close_target(void* context) {
  CloseHandle(static_cast<ReadTarget*>(context)->file);
}

long long tick_ms(void* /*context*/) {
  return static_cast<long long>(GetTickCount64());
}

void sleep_for_ms(void* /*context*/, int ms) { Sleep(static_cast<DWORD>(ms)); }

}  // namespace

FileRead platform_read_file(const std::string& path, size_t limit, ReadHow how,
                            std::string* text) {
  ReadTarget target = {extended_path(widen(path)), how, INVALID_HANDLE_VALUE};
  const ReadSystem system = {open_target, read_target, close_target,
                             tick_ms,     sleep_for_ms, &target};
  std::string content;
  int error = 0;
  const int patience_ms = how == kReadPatiently ? 2000 : 0;
  if (!read_patiently(system, patience_ms, limit, &content, &error))
    return error == ERROR_FILE_NOT_FOUND &&
                   (how != kReadOnceNoLink || listed_as_missing(target.path))
               ? kFileMissing
               : kFileUnreadable;
  if (content.size() > limit)
    return kFileUnreadable;
  *text = std::move(content);
  return kFileRead;
}
