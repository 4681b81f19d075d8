// SPDX-License-Identifier: Apache-2.0
// The removal engine's system calls on Windows: every entry below the
// install directory is opened through the handle of the directory it was
// listed in, never by a path that a link or a rename could redirect.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform-win32.h"
#include "platform/tree_removal.h"

static_assert(kAttributeReadOnly == FILE_ATTRIBUTE_READONLY, "read-only");
static_assert(kAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY, "directory");
static_assert(kAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT,
              "reparse point");
static_assert(kErrorNotFound == ERROR_FILE_NOT_FOUND, "not found");
static_assert(kErrorTooManyOpenFiles == ERROR_TOO_MANY_OPEN_FILES,
              "too many open files");
static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED, "access denied");
static_assert(kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY, "memory");
static_assert(kErrorSharingViolation == ERROR_SHARING_VIOLATION, "sharing");
static_assert(kErrorLockViolation == ERROR_LOCK_VIOLATION, "lock");
static_assert(kErrorDirectoryNotEmpty == ERROR_DIR_NOT_EMPTY, "not empty");
static_assert(kErrorNoSystemResources == ERROR_NO_SYSTEM_RESOURCES,
              "system resources");
static_assert(kErrorNotEnoughQuota == ERROR_NOT_ENOUGH_QUOTA, "quota");

namespace {

// The native calls, which take a directory handle to open relative to.
struct NtUnicodeString {
  USHORT length;
  USHORT maximum_length;
  PWSTR buffer;
};

struct NtObjectAttributes {
  ULONG length;
  HANDLE root_directory;
  NtUnicodeString* object_name;
  ULONG attributes;
  PVOID security_descriptor;
  PVOID security_quality_of_service;
};

struct NtIoStatus {
  ULONG_PTR status;
  ULONG_PTR information;
};

typedef LONG(WINAPI* NtCreateFileCall)(HANDLE*, ACCESS_MASK,
                                       NtObjectAttributes*, NtIoStatus*,
                                       LARGE_INTEGER*, ULONG, ULONG, ULONG,
                                       ULONG, void*, ULONG);
typedef LONG(WINAPI* NtQueryInformationFileCall)(HANDLE, NtIoStatus*, void*,
                                                 ULONG, int);
typedef ULONG(WINAPI* RtlNtStatusToDosErrorCall)(LONG);
typedef LONG(WINAPI* NtQueryObjectCall)(HANDLE, int, void*, ULONG, ULONG*);

const ULONG kObjectCaseInsensitive = 0x40;
const ULONG kFileOpen = 1;
const ULONG kFileSynchronousIoNonalert = 0x20;
const ULONG kFileOpenForBackupIntent = 0x4000;
const ULONG kFileOpenReparsePoint = 0x200000;
const int kFileNameInformation = 9;
const int kFileInternalInformation = 6;
const int kFileAttributeTagInformation = 35;

struct Ntdll {
  NtCreateFileCall create_file;
  NtQueryInformationFileCall query_information_file;
  RtlNtStatusToDosErrorCall status_to_error;
  NtQueryObjectCall query_object;
  bool is_wine;
};

template <typename Call>
Call ntdll_call(const char* name) {
  return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
}

const Ntdll& ntdll() {
  static const Ntdll calls = {
      ntdll_call<NtCreateFileCall>("NtCreateFile"),
      ntdll_call<NtQueryInformationFileCall>("NtQueryInformationFile"),
      ntdll_call<RtlNtStatusToDosErrorCall>("RtlNtStatusToDosError"),
      ntdll_call<NtQueryObjectCall>("NtQueryObject"),
      ntdll_call<void (*)()>("wine_get_version") != nullptr};
  return calls;
}

// The system's error number for an NT status: 0 for success.
int error_of(LONG status) {
  return status == 0 ? 0 : static_cast<int>(ntdll().status_to_error(status));
}

// 0, or the system's error number.
int query_information(HANDLE handle, int information_class, void* buffer,
                      ULONG size) {
  NtIoStatus io = {};
  return error_of(ntdll().query_information_file(handle, &io, buffer, size,
                                                 information_class));
}

int last_error() { return static_cast<int>(GetLastError()); }

// What a hold asks for, and what it lets others do meanwhile.
struct HoldMode {
  ACCESS_MASK access;
  ULONG sharing;
};

HoldMode hold_mode(HoldHow how) {
  const ACCESS_MASK base =
      SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE;
  switch (how) {
    case kHoldAbove:
      return {SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
    case kHoldDirectory: return {base | FILE_LIST_DIRECTORY, 0};
    case kHoldFile:
      // Writing is refused while the file runs as a program or is loaded
      // as a library: the proof that it does not, without marking it.
      return {base | FILE_WRITE_DATA, FILE_SHARE_DELETE | FILE_SHARE_WRITE};
    case kHoldAttributes: break;
  }
  return {base, FILE_SHARE_DELETE | FILE_SHARE_WRITE};
}

// The install directory, by its path, links on the way followed.
bool hold_path(const SystemPath& path, HoldMode mode, SystemHandle* handle,
               int* error) {
  const HANDLE opened =
      CreateFileW(path.c_str(), mode.access, mode.sharing, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    *error = last_error();
    return false;
  }
  *handle = opened;
  return true;
}

bool win_hold(void* /*context*/, SystemHandle dir, const SystemPath& name,
              HoldHow how, SystemHandle* handle, int* error) {
  const HoldMode mode = hold_mode(how);
  if (!dir)
    return hold_path(name, mode, handle, error);
  const USHORT bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  NtUnicodeString object_name = {bytes, bytes, const_cast<PWSTR>(name.c_str())};
  NtObjectAttributes attributes = {sizeof attributes, dir,
                                   &object_name,      kObjectCaseInsensitive,
                                   nullptr,           nullptr};
  NtIoStatus io = {};
  HANDLE opened = INVALID_HANDLE_VALUE;
  const LONG status =
      ntdll().create_file(&opened, mode.access, &attributes, &io, nullptr, 0,
                          mode.sharing, kFileOpen,
                          kFileSynchronousIoNonalert |
                              kFileOpenForBackupIntent | kFileOpenReparsePoint,
                          nullptr, 0);
  if (status != 0) {
    *error = error_of(status);
    return false;
  }
  *handle = opened;
  return true;
}

// Appends the entries of one buffer of a directory listing, at most
// |at_most| in all.
void append_listed(const void* buffer, size_t at_most,
                   std::vector<ListedEntry>* entries) {
  const char* at = static_cast<const char*>(buffer);
  for (;;) {
    const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
    const std::wstring name(info->FileName,
                            info->FileNameLength / sizeof(wchar_t));
    if (entries->size() < at_most && name != L"." && name != L"..")
      entries->push_back({name,
                          info->FileAttributes,
                          {0, static_cast<uint64_t>(info->FileId.QuadPart)}});
    if (info->NextEntryOffset == 0)
      return;
    at += info->NextEntryOffset;
  }
}

bool win_list(void* /*context*/, SystemHandle dir, size_t at_most,
              std::vector<ListedEntry>* entries, int* error) {
  // Through the held handle, from its start, which gives each entry's file
  // index with its name at no further cost.
  const size_t kListingBytes = size_t{64} * 1024;
  std::vector<LONGLONG> buffer(kListingBytes / sizeof(LONGLONG));
  const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(LONGLONG));
  FILE_INFO_BY_HANDLE_CLASS information = FileIdBothDirectoryRestartInfo;
  while (entries->size() < at_most &&
         GetFileInformationByHandleEx(dir, information, buffer.data(), size)) {
    information = FileIdBothDirectoryInfo;
    append_listed(buffer.data(), at_most, entries);
  }
  if (entries->size() >= at_most)
    return true;
  *error = last_error();
  return *error == ERROR_NO_MORE_FILES;
}

bool win_query(void* /*context*/, SystemHandle handle, uint32_t* attributes,
               EntryIdentity* identity, int* error) {
  struct {
    ULONG attributes;
    ULONG reparse_tag;
  } tag;
  LONGLONG index = 0;
  *error =
      query_information(handle, kFileAttributeTagInformation, &tag, sizeof tag);
  if (*error == 0 && identity)
    *error = query_information(handle, kFileInternalInformation, &index,
                               sizeof index);
  if (*error != 0)
    return false;
  *attributes = tag.attributes;
  // The volume is left out: a match of the index alone on two volumes
  // only keeps a version that could have gone.
  if (identity)
    *identity = {0, static_cast<uint64_t>(index)};
  return true;
}

// The object's name, which Wine gives as the file its handle reached,
// links resolved: one request to its server.
bool wine_held_name(void* /*context*/, SystemHandle handle, SystemPath* name,
                    int* error) {
  const int kObjectNameInformation = 1;
  const size_t kNameBytes = size_t{64} * 1024;
  std::vector<ULONG_PTR> buffer(kNameBytes / sizeof(ULONG_PTR));
  ULONG size = 0;
  *error = error_of(ntdll().query_object(
      handle, kObjectNameInformation, buffer.data(),
      static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)), &size));
  if (*error != 0)
    return false;
  const auto* text = reinterpret_cast<const NtUnicodeString*>(buffer.data());
  name->assign(text->buffer, text->length / sizeof(wchar_t));
  return true;
}

bool win_set_attributes(void* /*context*/, SystemHandle handle,
                        uint32_t attributes, int* error) {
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

bool win_set_delete_on_close(void* /*context*/, SystemHandle handle,
                             bool delete_on_close, int* error) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = delete_on_close ? TRUE : FALSE;
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                 sizeof disposition))
    return true;
  *error = last_error();
  return false;
}

void win_close(void* /*context*/, SystemHandle handle) { CloseHandle(handle); }

// Wine's server keeps a Unix descriptor for every handle of every process
// of its prefix and gives out no more than its own limit (often 20,000 in
// all): held past this, a removal would starve everybody else.  Windows
// gives a process millions of handles: there the system says when.
const size_t kWineHeldBudget = 18000;

}  // namespace

TreeSystem windows_tree_system() {
  // Windows opens a link as itself (kFileOpenReparsePoint); Wine opens a
  // Unix link as what it leads to, and must be asked what it opened.
  const bool wine = ntdll().is_wine;
  return {nullptr,
          win_hold,
          win_list,
          win_query,
          wine ? wine_held_name : nullptr,
          win_set_attributes,
          win_set_delete_on_close,
          win_close,
          wine ? kWineHeldBudget : 0};
}
