// SPDX-License-Identifier: Apache-2.0
// The removal engine's system calls on Windows: every entry below the
// install directory is opened through the handle of the directory it was
// listed in, never by a path that a link or a rename could redirect.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform-win32.h"
#include "platform/tree_removal.h"
#include "platform/tree_system-win32.h"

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

const ULONG kObjectCaseInsensitive = 0x40;
const ULONG kFileOpen = 1;
const ULONG kFileSynchronousIoNonalert = 0x20;
const ULONG kFileOpenForBackupIntent = 0x4000;
const ULONG kFileOpenReparsePoint = 0x200000;
const int kFileIdBothDirectoryInformation = 37;
const int kFileBasicInformation = 4;
const int kFileDispositionInformation = 13;
const int kFileAttributeTagInformation = 35;
const int kFileIdInformation = 59;
const int kFileDispositionInformationEx = 64;
const ULONG kDispositionDelete = 0x1;
const ULONG kDispositionPosixSemantics = 0x2;
const LONG kStatusNoMoreFiles = static_cast<LONG>(0x80000006);
const LONG kStatusNoSuchFile = static_cast<LONG>(0xC000000F);
const LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);
const LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
const LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000D);
const LONG kStatusInvalidDeviceRequest = static_cast<LONG>(0xC0000010);
const LONG kStatusNotSupported = static_cast<LONG>(0xC00000BB);
const uint64_t kNoFileIndex = ~uint64_t{0};

typedef ULONG(WINAPI* RtlNtStatusToDosErrorCall)(LONG);

// The system's error number for an NT status: 0 for success.
int error_of(LONG status) {
  static const auto to_error =
      ntdll_call<RtlNtStatusToDosErrorCall>("RtlNtStatusToDosError");
  return status == 0 ? 0 : static_cast<int>(to_error(status));
}

WindowsTreeState* state_of(void* context) {
  return static_cast<WindowsTreeState*>(context);
}

const WindowsFileCalls& calls_of(void* context) {
  return *state_of(context)->calls;
}

// 0, or the system's error number.
int query_information(const WindowsFileCalls& calls, HANDLE handle,
                      int information_class, void* buffer, ULONG size) {
  NtIoStatus io = {};
  return error_of(calls.nt_query_information_file(handle, &io, buffer, size,
                                                  information_class));
}

int set_information(const WindowsFileCalls& calls, HANDLE handle,
                    int information_class, void* buffer, ULONG size) {
  NtIoStatus io = {};
  return error_of(calls.nt_set_information_file(handle, &io, buffer, size,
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
bool hold_path(const WindowsFileCalls& calls, const SystemPath& path,
               HoldMode mode, SystemHandle* handle, int* error) {
  const HANDLE opened =
      calls.create_file(path.c_str(), mode.access, mode.sharing, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    *error = last_error();
    return false;
  }
  *handle = opened;
  return true;
}

bool win_hold(void* context, SystemHandle dir, const SystemPath& name,
              HoldHow how, SystemHandle* handle, int* error) {
  const WindowsFileCalls& calls = calls_of(context);
  const HoldMode mode = hold_mode(how);
  if (!dir)
    return hold_path(calls, name, mode, handle, error);
  const USHORT bytes = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  NtUnicodeString object_name = {bytes, bytes, const_cast<PWSTR>(name.c_str())};
  NtObjectAttributes attributes = {sizeof attributes, dir,
                                   &object_name,      kObjectCaseInsensitive,
                                   nullptr,           nullptr};
  NtIoStatus io = {};
  HANDLE opened = INVALID_HANDLE_VALUE;
  const LONG status =
      calls.nt_create_file(&opened, mode.access, &attributes, &io, nullptr, 0,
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

// The identity a 64-bit file index gives: none where it is all ones, which
// a file system that cannot make it unique answers.
EntryIdentity identity_of_index(uint64_t index) {
  return index == kNoFileIndex ? EntryIdentity{0, 0} : EntryIdentity{0, index};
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
    // With the reparse-point attribute, EaSize holds the reparse tag.
    const uint32_t tag =
        (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
            ? info->EaSize
            : 0;
    if (entries->size() < at_most && name != L"." && name != L"..")
      entries->push_back(
          {name, link_attributes(info->FileAttributes, tag),
           identity_of_index(static_cast<uint64_t>(info->FileId.QuadPart))});
    if (info->NextEntryOffset == 0)
      return;
    at += info->NextEntryOffset;
  }
}

bool win_list(void* context, SystemHandle dir, size_t at_most,
              std::vector<ListedEntry>* entries, int* error) {
  // Through the held handle, from its start, which gives each entry's file
  // index and reparse tag with its name at no further cost.
  const WindowsFileCalls& calls = calls_of(context);
  const size_t kListingBytes = size_t{64} * 1024;
  std::vector<LONGLONG> buffer(kListingBytes / sizeof(LONGLONG));
  const ULONG size = static_cast<ULONG>(buffer.size() * sizeof(LONGLONG));
  LONG status = 0;
  for (BOOLEAN restart = TRUE; entries->size() < at_most; restart = FALSE) {
    NtIoStatus io = {};
    status = calls.nt_query_directory_file(
        dir, nullptr, nullptr, nullptr, &io, buffer.data(), size,
        kFileIdBothDirectoryInformation, FALSE, nullptr, restart);
    // Some file systems answer an empty directory's first listing with
    // "no such file": it is empty, not unlistable.
    if (status == kStatusNoMoreFiles ||
        (restart && status == kStatusNoSuchFile))
      return true;
    if (status != 0)
      break;
    append_listed(buffer.data(), at_most, entries);
  }
  if (entries->size() >= at_most)
    return true;
  *error = error_of(status);
  return false;
}

bool win_query(void* context, SystemHandle handle, uint32_t* attributes,
               EntryIdentity* identity, int* error) {
  const WindowsFileCalls& calls = calls_of(context);
  struct {
    ULONG attributes;
    ULONG reparse_tag;
  } tag;
  *error = query_information(calls, handle, kFileAttributeTagInformation, &tag,
                             sizeof tag);
  if (*error == 0 && identity &&
      !windows_file_identity(calls, handle, identity, error))
    return false;
  if (*error != 0)
    return false;
  *attributes = link_attributes(tag.attributes, tag.reparse_tag);
  return true;
}

// The object's name, which Wine gives as the file its handle reached,
// links resolved: one request to its server.
bool wine_held_name(void* context, SystemHandle handle, SystemPath* name,
                    int* error) {
  return windows_object_name(calls_of(context), handle, name, error);
}

bool win_set_attributes(void* context, SystemHandle handle, uint32_t attributes,
                        int* error) {
  // Only these can be set; a listing also reports others (directory,
  // compressed, reparse point, ...) that the call may refuse.
  const DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                         FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                         FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  attributes &= settable;
  FILE_BASIC_INFO info = {};  // Times of zero stay as they are.
  info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  *error = set_information(calls_of(context), handle, kFileBasicInformation,
                           &info, sizeof info);
  return *error == 0;
}

// True when |status| says the system does not know the POSIX way to mark
// (before Windows 10 1607, a file system other than NTFS, Wine).
bool is_posix_refusal(LONG status) {
  return status == kStatusInvalidInfoClass || status == kStatusNotImplemented ||
         status == kStatusInvalidParameter || status == kStatusNotSupported ||
         status == kStatusInvalidDeviceRequest;
}

bool win_set_delete_on_close(void* context, SystemHandle handle,
                             bool delete_on_close, int* error) {
  // With POSIX semantics the name goes when our handle closes, whoever
  // else has the file open (a scanner, an indexer, for its attributes);
  // the mark is taken back as the older one is, until then.
  WindowsTreeState* state = state_of(context);
  const WindowsFileCalls& calls = *state->calls;
  NtIoStatus io = {};
  if (!state->posix_refused) {
    ULONG flags =
        delete_on_close ? kDispositionDelete | kDispositionPosixSemantics : 0;
    const LONG status = calls.nt_set_information_file(
        handle, &io, &flags, sizeof flags, kFileDispositionInformationEx);
    if (!is_posix_refusal(status)) {
      *error = error_of(status);
      return status == 0;
    }
    state->posix_refused = true;
  }
  BOOLEAN disposition = delete_on_close ? TRUE : FALSE;
  *error = set_information(calls, handle, kFileDispositionInformation,
                           &disposition, sizeof disposition);
  return *error == 0;
}

void win_close(void* context, SystemHandle handle) {
  calls_of(context).nt_close(handle);
}

// Wine's server keeps a Unix descriptor for every handle of every process
// of its prefix and gives out no more than its own limit (often 20,000 in
// all): held past this, a removal would starve everybody else.  Windows
// gives a process millions of handles: there the system says when.
const size_t kWineHeldBudget = 18000;

WindowsFileCalls system_calls() {
  WindowsFileCalls calls = {};
  calls.create_file = CreateFileW;
  calls.nt_create_file =
      ntdll_call<decltype(calls.nt_create_file)>("NtCreateFile");
  calls.nt_query_directory_file =
      ntdll_call<decltype(calls.nt_query_directory_file)>(
          "NtQueryDirectoryFile");
  calls.nt_query_information_file =
      ntdll_call<decltype(calls.nt_query_information_file)>(
          "NtQueryInformationFile");
  calls.nt_set_information_file =
      ntdll_call<decltype(calls.nt_set_information_file)>(
          "NtSetInformationFile");
  calls.nt_query_object =
      ntdll_call<decltype(calls.nt_query_object)>("NtQueryObject");
  calls.nt_close = ntdll_call<decltype(calls.nt_close)>("NtClose");
  calls.is_wine = ntdll_call<void (*)()>("wine_get_version") != nullptr;
  return calls;
}

}  // namespace

const WindowsFileCalls& system_file_calls() {
  static const WindowsFileCalls calls = system_calls();
  return calls;
}

bool windows_object_name(const WindowsFileCalls& calls, HANDLE handle,
                         std::wstring* name, int* error) {
  const int kObjectNameInformation = 1;
  const size_t kNameBytes = size_t{64} * 1024;
  std::vector<ULONG_PTR> buffer(kNameBytes / sizeof(ULONG_PTR));
  ULONG size = 0;
  *error = error_of(calls.nt_query_object(
      handle, kObjectNameInformation, buffer.data(),
      static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR)), &size));
  if (*error != 0)
    return false;
  const auto* text = reinterpret_cast<const NtUnicodeString*>(buffer.data());
  name->assign(text->buffer, text->length / sizeof(wchar_t));
  return true;
}

bool windows_file_identity(const WindowsFileCalls& calls, HANDLE handle,
                           EntryIdentity* identity, int* error) {
  LONGLONG index = 0;
  *error = query_information(calls, handle, kFileInternalInformation, &index,
                             sizeof index);
  if (*error != 0)
    return false;
  *identity = identity_of_index(static_cast<uint64_t>(index));
  if (static_cast<uint64_t>(index) != kNoFileIndex)
    return true;
  struct {
    ULONGLONG volume;
    ULONGLONG low;
    ULONGLONG high;
  } id;
  // Where the system has no 128-bit identity either (0, or all ones where
  // it cannot be made unique), none is known.
  if (query_information(calls, handle, kFileIdInformation, &id, sizeof id) != 0)
    return true;
  const bool none = id.high == kNoFileIndex && id.low == kNoFileIndex;
  *identity = none ? EntryIdentity{0, 0} : EntryIdentity{id.high, id.low};
  return true;
}

TreeSystem windows_tree_system_over(WindowsTreeState* state) {
  // Windows opens a link as itself (kFileOpenReparsePoint); Wine opens a
  // Unix link as what it leads to, and must be asked what it opened.
  const bool wine = state->calls->is_wine;
  return {state,
          win_hold,
          win_list,
          win_query,
          wine ? wine_held_name : nullptr,
          win_set_attributes,
          win_set_delete_on_close,
          win_close,
          wine ? kWineHeldBudget : 0};
}

TreeSystem windows_tree_system() {
  static WindowsTreeState state = {&system_file_calls(), false};
  return windows_tree_system_over(&state);
}
