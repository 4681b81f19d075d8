// SPDX-License-Identifier: Apache-2.0
// The removal engine's system calls on Windows, and the tree removal of the
// platform layer built on them.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform-win32.h"
#include "platform/platform.h"
#include "platform/tree_removal.h"

void (*g_platform_tree_listed)(const std::filesystem::path& root) = nullptr;

namespace {

int last_error() { return static_cast<int>(GetLastError()); }

bool win_attributes(const SystemPath& path, uint32_t* attributes, int* error) {
  const DWORD found = GetFileAttributesW(path.c_str());
  if (found == INVALID_FILE_ATTRIBUTES) {
    *error = last_error();
    return false;
  }
  *attributes = found;
  return true;
}

// Set for the first hold of a removal, for tests that change the tree
// between its listing and its opening.
const std::filesystem::path* g_listed_root = nullptr;

void report_listed() {
  if (g_listed_root && g_platform_tree_listed)
    g_platform_tree_listed(*g_listed_root);
  g_listed_root = nullptr;
}

HoldOpen hold_outcome(int error) {
  switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return kHoldInUse;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
      return kHoldExhausted;
    default:
      return kHoldRefused;
  }
}

HoldOpen win_hold(const SystemPath& path, HoldHow how, SystemHandle* handle,
                  int* error) {
  report_listed();
  DWORD access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  // Writing is refused while the file runs as a program or is loaded as a
  // library: the proof that it does not, without marking it.
  if (how == kHoldFile)
    access |= FILE_WRITE_DATA;
  const DWORD sharing =
      how == kHoldDirectory ? 0 : FILE_SHARE_DELETE | FILE_SHARE_WRITE;
  const HANDLE opened = CreateFileW(
      path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    *error = last_error();
    return hold_outcome(*error);
  }
  *handle = opened;
  return kHoldOpened;
}

bool win_query(SystemHandle handle, uint32_t* attributes,
               EntryIdentity* identity, int* error) {
  const int kFileAttributeTagInformation = 35;
  struct {
    ULONG attributes;
    ULONG reparse_tag;
  } tag;
  LONGLONG index = 0;
  if (!query_file_information(handle, kFileAttributeTagInformation, &tag,
                              sizeof tag) ||
      (identity && !query_file_information(handle, kFileInternalInformation,
                                           &index, sizeof index))) {
    *error = ERROR_INVALID_FUNCTION;
    return false;
  }
  *attributes = tag.attributes;
  // The volume is left out: a match of the index alone on two volumes
  // only keeps a version that could have gone.
  if (identity)
    *identity = {0, static_cast<uint64_t>(index)};
  return true;
}

bool win_set_attributes(SystemHandle handle, uint32_t attributes, int* error) {
  // Only these can be set; a listing also reports others (directory,
  // compressed, reparse point, ...) that the call may refuse.
  const DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                         FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                         FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  attributes &= settable;
  FILE_BASIC_INFO info = {};  // Times of zero stay as they are.
  info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info))
    return true;
  *error = last_error();
  return false;
}

bool win_set_delete_on_close(SystemHandle handle, bool delete_on_close,
                             int* error) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = delete_on_close ? TRUE : FALSE;
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                 sizeof disposition))
    return true;
  *error = last_error();
  return false;
}

void win_close(SystemHandle handle) { CloseHandle(handle); }

// Appends the entries of one buffer of a directory listing.
void append_listed(const void* buffer, std::vector<ListedEntry>* entries) {
  const char* at = static_cast<const char*>(buffer);
  for (;;) {
    const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
    const std::wstring name(info->FileName,
                            info->FileNameLength / sizeof(wchar_t));
    if (name != L"." && name != L"..")
      entries->push_back(
          {name, info->FileAttributes,
           {0, static_cast<uint64_t>(info->FileId.QuadPart)}});
    if (info->NextEntryOffset == 0)
      return;
    at += info->NextEntryOffset;
  }
}

bool is_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") !=
         nullptr;
}

// Wine's server keeps a Unix descriptor for every handle of every process
// of its prefix and gives out no more than its own limit (often 20,000 in
// all): held past this, a removal would starve everybody else.  Windows
// gives a process millions of handles: there the system says when.
const size_t kWineHeldBudget = 18000;

TreeSystem windows_tree_system() {
  return {win_attributes,     list_directory_win32,
          win_hold,           win_query,
          win_set_attributes, win_set_delete_on_close,
          win_close,          is_wine() ? kWineHeldBudget : 0};
}

// The configured program's identity, links followed, as win_query gives it.
bool program_guard(const std::filesystem::path& program, TreeGuard* guard) {
  if (program.empty())
    return true;
  const HANDLE handle = CreateFileW(
      extended_path(program.wstring()).c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ||
           GetLastError() == ERROR_PATH_NOT_FOUND;
  uint32_t attributes = 0;
  int error = 0;
  guard->has_program =
      win_query(handle, &attributes, &guard->program, &error);
  CloseHandle(handle);
  return guard->has_program;
}

}  // namespace

bool query_file_information(void* handle, int information_class, void* buffer,
                            unsigned long size) {
  typedef LONG(WINAPI * QueryInformationFile)(HANDLE, void*, void*, ULONG,
                                              int);
  static const auto query = reinterpret_cast<QueryInformationFile>(
      reinterpret_cast<void (*)()>(GetProcAddress(
          GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  struct {
    ULONG_PTR status;
    ULONG_PTR information;
  } io_status;
  return query && query(handle, &io_status, buffer, size,
                        information_class) == 0;
}

bool list_directory_win32(const std::wstring& dir,
                          std::vector<ListedEntry>* entries, int* error) {
  // Listed through a handle of its own, which gives each entry's file index
  // with its name at no further cost.
  const HANDLE handle = CreateFileW(
      dir.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *error = last_error();
    return false;
  }
  const size_t kListingBytes = size_t{64} * 1024;
  std::vector<LONGLONG> buffer(kListingBytes / sizeof(LONGLONG));
  const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(LONGLONG));
  FILE_INFO_BY_HANDLE_CLASS information = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(handle, information, buffer.data(),
                                      size)) {
    information = FileIdBothDirectoryInfo;
    append_listed(buffer.data(), entries);
  }
  *error = last_error();
  CloseHandle(handle);
  return *error == ERROR_NO_MORE_FILES;
}

bool platform_remove_tree(const std::filesystem::path& path,
                          const std::filesystem::path& keep,
                          const LastCheck* last_check, TreeRefusal* refusal) {
  TreeGuard guard;
  guard.last_check = last_check;
  TreeKept kept;
  if (!program_guard(keep, &guard)) {
    // Unknown identity: nothing could be told from the program.
    refusal->entry = path.u8string();
    refusal->reason = "the configured program could not be identified";
    return false;
  }
  g_listed_root = &path;
  const bool removed =
      remove_tree_held(windows_tree_system(), extended_path(path.wstring()),
                       L'\\', guard, &kept);
  g_listed_root = nullptr;
  if (!removed) {
    refusal->entry = narrow(plain_path(kept.entry));
    refusal->reason = tree_kept_reason(kept);
  }
  return removed;
}
