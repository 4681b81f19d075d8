// SPDX-License-Identifier: Apache-2.0
// Entries on Windows: a directory's listing, an entry's kind and identity,
// the final path the system gives an entry, and a rename that replaces
// nothing.

#include <windows.h>

#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform-win32.h"
#include "platform/platform.h"
#include "platform/tree_system-win32.h"

// True when |file|, of the attributes |attributes|, is a link (a symbolic
// link, junction or mount point: its reparse tag is a name surrogate); a
// reparse point of another tag (a cloud file's placeholder) is the file
// itself.  The tag costs a call for reparse points only.
bool is_link(HANDLE file, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return false;
  FILE_ATTRIBUTE_TAG_INFO tag;
  return !GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag,
                                       sizeof tag) ||
         (link_attributes(attributes, tag.ReparseTag) &
          FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool listed_as_missing(const std::wstring& path) {
  // Wine shows a Unix link that leads nowhere as nothing to an open, while a
  // search of its directory for the name finds it and passes over it.
  WIN32_FIND_DATAW data;
  const HANDLE found = FindFirstFileW(path.c_str(), &data);
  if (found != INVALID_HANDLE_VALUE) {
    FindClose(found);
    return false;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool platform_drive_unavailable(const std::string& dir, std::string* drive) {
  const std::wstring path = plain_path(widen(dir));
  if (path.size() < 2 || path[1] != L':' || !iswalpha(path[0]))
    return false;
  const std::wstring root = path.substr(0, 2) + L"\\";
  if (GetDriveTypeW(root.c_str()) != DRIVE_NO_ROOT_DIR)
    return false;
  *drive = narrow(path.substr(0, 2));
  return true;
}

bool platform_rename_if_free(const std::filesystem::path& from,
                             const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING nothing at |to| is replaced.
  return MoveFileExW(extended_path(from.wstring()).c_str(),
                     extended_path(to.wstring()).c_str(), 0) != 0;
}

namespace {

// Asks the kernel directly for one class of information about the file
// open as |handle|: the documented calls fetch more (the volume's serial
// number, times, sizes) at a dozen round trips to Wine's server.
bool query_file_information(void* handle, int information_class, void* buffer,
                            unsigned long size) {
  typedef LONG(WINAPI * QueryInformationFile)(HANDLE, void*, void*, ULONG,
                                              int);
  static const auto query =
      ntdll_call<QueryInformationFile>("NtQueryInformationFile");
  struct {
    ULONG_PTR status;
    ULONG_PTR information;
  } io_status;
  return query && query(handle, &io_status, buffer, size,
                        information_class) == 0;
}

}  // namespace

std::vector<std::filesystem::path> platform_directory_entries(
    const std::filesystem::path& dir) {
  // Listed as the removal lists the install directory, through the
  // extended form: the standard iterator of this runtime fails on
  // directories past MAX_PATH.  An error part-way ends the list there.
  const TreeSystem system = windows_tree_system();
  std::vector<ListedEntry> listed;
  SystemHandle handle = nullptr;
  int error = 0;
  if (system.hold(system.context, nullptr, extended_path(dir.wstring()),
                  kHoldAbove, &handle, &error)) {
    system.list(system.context, handle, static_cast<size_t>(-1), &listed,
                &error);
    system.close(system.context, handle);
  }
  std::vector<std::filesystem::path> entries;
  entries.reserve(listed.size());
  for (const ListedEntry& entry : listed)
    entries.push_back(dir / entry.name);
  return entries;
}

HANDLE open_for_identity(const std::filesystem::path& path) {
  return CreateFileW(extended_path(path.wstring()).c_str(),
                     FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

namespace {

// The number of the file open as |handle| on its volume.
bool file_number(HANDLE handle, LONGLONG* number) {
  return query_file_information(handle, kFileInternalInformation, number,
                                sizeof *number);
}

bool same_file(HANDLE a, HANDLE b) {
  // Different numbers settle it without the volumes.
  LONGLONG na, nb;
  if (file_number(a, &na) && file_number(b, &nb) && na != nb)
    return false;
  BY_HANDLE_FILE_INFORMATION ia, ib;
  return GetFileInformationByHandle(a, &ia) &&
         GetFileInformationByHandle(b, &ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace

bool file_identity(const std::filesystem::path& path,
                   BY_HANDLE_FILE_INFORMATION* info) {
  const HANDLE handle = open_for_identity(path);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  const bool known = GetFileInformationByHandle(handle, info) != 0;
  CloseHandle(handle);
  return known;
}

bool platform_same_entry(const std::filesystem::path& a,
                         const std::filesystem::path& b) {
  const HANDLE ha = open_for_identity(a);
  if (ha == INVALID_HANDLE_VALUE)
    return false;
  const HANDLE hb = open_for_identity(b);
  const bool same = hb != INVALID_HANDLE_VALUE && same_file(ha, hb);
  if (hb != INVALID_HANDLE_VALUE)
    CloseHandle(hb);
  CloseHandle(ha);
  return same;
}

namespace {

// The name of the file open as |handle| as the object manager gives it,
// when that is a drive's or a share's path (\??\Z:\...): Wine's
// GetFinalPathNameByHandleW reads that name into MAX_PATH characters and
// fails with ERROR_MORE_DATA beyond, where Windows' reads it whole.
bool object_path(HANDLE handle, std::wstring* name) {
  std::wstring object;
  int error = 0;
  // Only the DOS device forms: a device's own name (\Device\...) has no
  // path a caller could use.
  if (!windows_object_name(system_file_calls(), handle, &object, &error) ||
      object.compare(0, 4, L"\\??\\") != 0)
    return false;
  *name = L"\\\\?\\" + object.substr(4);
  return true;
}

}  // namespace

bool platform_final_path(const std::filesystem::path& path,
                         std::filesystem::path* final) {
  const HANDLE handle = open_for_identity(path);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  std::wstring name(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(handle, &name[0],
                                      static_cast<DWORD>(name.size()), 0);
  if (n >= name.size()) {
    name.resize(n + 1);
    n = GetFinalPathNameByHandleW(handle, &name[0],
                                  static_cast<DWORD>(name.size()), 0);
  }
  const bool whole = n != 0 && n < name.size();
  if (whole)
    name.resize(n);
  else if (GetLastError() != ERROR_MORE_DATA || !object_path(handle, &name)) {
    CloseHandle(handle);
    return false;
  }
  CloseHandle(handle);
  // The plain form, whose parts compare with those of the paths we build.
  *final = std::filesystem::path(plain_path(name));
  return true;
}

bool platform_resolve_path(const std::filesystem::path& path,
                           std::filesystem::path* resolved) {
  std::wstring text = path.wstring();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/'))
    text.pop_back();
  // As every call that opens a path takes it: "." and ".." by name, and
  // the last name without its trailing dots and blanks.
  const std::filesystem::path full(full_path(text));
  if (platform_final_path(full, resolved))
    return true;
  // A name that holds anything, a link that leads nowhere included, is no
  // name an entry could be created under.
  const std::wstring extended = extended_path(full.wstring());
  if (GetFileAttributesW(extended.c_str()) != INVALID_FILE_ATTRIBUTES ||
      GetLastError() != ERROR_FILE_NOT_FOUND || !listed_as_missing(extended))
    return false;
  std::filesystem::path parent;
  if (!full.has_filename() || !platform_final_path(full.parent_path(), &parent))
    return false;
  *resolved = parent / full.filename();
  return true;
}

FileType platform_file_type(const std::filesystem::path& path) {
  if (path.empty())
    return kFileTypeNone;
  // The runtime's own status calls are bound to MAX_PATH unless the system
  // allows longer paths: the extended form is not.
  DWORD attributes = GetFileAttributesW(extended_path(path.wstring()).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return kFileTypeNone;
  // Those are a link's own attributes; a handle opened through the link
  // tells the target's, and fails for a link that leads nowhere.
  BY_HANDLE_FILE_INFORMATION info;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (!file_identity(path, &info))
      return kFileTypeNone;
    attributes = info.dwFileAttributes;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? kFileTypeDirectory
                                                      : kFileTypeFile;
}
