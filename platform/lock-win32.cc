// SPDX-License-Identifier: Apache-2.0
// The directory lock on Windows: the lock's name, and the system calls that
// the protocol in lock_protocol.cc makes to take it.

#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

#include <string>

#include "platform/lock_system.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"

namespace {

// A name for the directory |dir| derived from its path: the same for every
// spelling of the path the system resolves alike (relative parts, short
// names, letter case), short enough for any path.
std::wstring path_lock_name(const std::string& dir) {
  std::wstring path = extended_path(widen(dir));
  std::wstring long_path(path.size() + MAX_PATH, L'\0');
  const DWORD n = GetLongPathNameW(path.c_str(), &long_path[0],
                                   static_cast<DWORD>(long_path.size()));
  if (n != 0 && n < long_path.size())
    path.assign(long_path.c_str(), n);
  while (path.size() > 1 && path.back() == L'\\')
    path.pop_back();
  if (!path.empty())
    CharUpperBuffW(&path[0], static_cast<DWORD>(path.size()));
  // FNV-1a over the UTF-16 units.
  unsigned long long hash = 14695981039346656037ULL;
  for (wchar_t c : path) {
    hash ^= static_cast<unsigned long long>(c);
    hash *= 1099511628211ULL;
  }
  std::wstring name = L"kivo-";
  for (int shift = 60; shift >= 0; shift -= 4)
    name += L"0123456789abcdef"[(hash >> shift) & 0xf];
  return name;
}

void append_hex(DWORD value, std::wstring* text) {
  for (int shift = 28; shift >= 0; shift -= 4)
    *text += L"0123456789abcdef"[(value >> shift) & 0xf];
}

}  // namespace

// Taken from the directory's identity on disk, so that every way of
// reaching it (another drive letter for it, a share, a junction) shares one
// lock; from its path when the system cannot tell the identity.
std::wstring lock_name(const std::string& dir) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!file_identity(std::filesystem::path(widen(dir)), &info))
    return path_lock_name(dir);
  std::wstring name = L"kivo-";
  append_hex(info.dwVolumeSerialNumber, &name);
  name += L'-';
  append_hex(info.nFileIndexHigh, &name);
  append_hex(info.nFileIndexLow, &name);
  return name;
}

namespace {

typedef HANDLE(WINAPI* CreateBoundaryFunction)(LPCWSTR, ULONG);
typedef BOOL(WINAPI* AddSidFunction)(HANDLE*, PSID);
typedef HANDLE(WINAPI* CreateNamespaceFunction)(LPSECURITY_ATTRIBUTES, LPVOID,
                                                LPCWSTR);
typedef HANDLE(WINAPI* OpenNamespaceFunction)(LPVOID, LPCWSTR);

// The namespace "kivo" bounded to the Administrators group, whose boundary
// is made once, on first use.
struct WindowsNamespace {
  bool tried = false;
  LockCall boundary_made = kCallFailed;
  HANDLE boundary = nullptr;
  CreateNamespaceFunction create = nullptr;
  OpenNamespaceFunction open = nullptr;
};

// Under Wine 8 CreateBoundaryDescriptorW is a stub that fails without an
// error number, and AddSIDToBoundaryDescriptor one that aborts the process
// when called: the second is called only after the first succeeded.
LockCall make_boundary(WindowsNamespace* space) {
  const auto create_boundary =
      kernel32_call<CreateBoundaryFunction>("CreateBoundaryDescriptorW");
  const auto add_sid =
      kernel32_call<AddSidFunction>("AddSIDToBoundaryDescriptor");
  space->create =
      kernel32_call<CreateNamespaceFunction>("CreatePrivateNamespaceW");
  space->open = kernel32_call<OpenNamespaceFunction>("OpenPrivateNamespaceW");
  if (!create_boundary || !add_sid || !space->create || !space->open)
    return kCallUnsupported;
  SetLastError(0);
  space->boundary = create_boundary(L"kivo", 0);
  if (!space->boundary) {
    const DWORD error = GetLastError();
    return error == 0 || error == ERROR_CALL_NOT_IMPLEMENTED ? kCallUnsupported
                                                             : kCallFailed;
  }
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid,
                            &sid_size) &&
                 add_sid(&space->boundary, sid)
             ? kCallDone
             : kCallFailed;
}

LockCall boundary(WindowsNamespace* space) {
  if (!space->tried) {
    space->tried = true;
    space->boundary_made = make_boundary(space);
  }
  return space->boundary_made;
}

LockCall call_outcome(DWORD error) {
  switch (error) {
    case ERROR_ALREADY_EXISTS: return kCallExists;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return kCallNotFound;
    case ERROR_ACCESS_DENIED: return kCallDenied;
    default: return kCallFailed;
  }
}

LockCall create_namespace(void* context, LockHandle* handle) {
  auto* space = static_cast<WindowsNamespace*>(context);
  const LockCall made = boundary(space);
  if (made != kCallDone)
    return made;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Objects in it, for administrators only.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;GA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr))
    return kCallFailed;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  *handle = space->create(&attributes, space->boundary, L"kivo");
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  return *handle ? kCallDone : call_outcome(error);
}

LockCall open_namespace(void* context, LockHandle* handle) {
  auto* space = static_cast<WindowsNamespace*>(context);
  const LockCall made = boundary(space);
  if (made != kCallDone)
    return made;
  *handle = space->open(space->boundary, L"kivo");
  return *handle ? kCallDone : call_outcome(GetLastError());
}

// Creates or opens the mutex; refused where an object of another type has
// the name, say.
LockCall open_mutex(void* /*context*/, const std::string& name,
                    LockHandle* mutex) {
  *mutex = CreateMutexW(nullptr, FALSE, widen(name).c_str());
  return *mutex ? kCallDone : call_outcome(GetLastError());
}

// The mutex this process holds, if any.
HANDLE g_held_lock = nullptr;

LockWait wait(void* /*context*/, LockHandle mutex, int timeout_ms) {
  switch (WaitForSingleObject(mutex, static_cast<DWORD>(timeout_ms))) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // A run that died holding it left it to us.
      g_held_lock = mutex;
      return kWaitTaken;
    case WAIT_TIMEOUT: return kWaitTimeout;
    default: return kWaitFailed;
  }
}

void close(void* /*context*/, LockHandle handle) { CloseHandle(handle); }

long long now_ms(void* /*context*/) {
  return static_cast<long long>(GetTickCount64());
}

void sleep_ms(void* /*context*/, int ms) { Sleep(static_cast<DWORD>(ms)); }

}  // namespace

LockSystem windows_lock_system() {
  static WindowsNamespace space;
  return {create_namespace, open_namespace, open_mutex, wait, close,
          now_ms,           sleep_ms,       &space};
}

void platform_unlock_directory() {
  if (!g_held_lock)
    return;
  // The namespace stays open, so that the run this one makes way for can
  // still open it.
  ReleaseMutex(g_held_lock);
  CloseHandle(g_held_lock);
  g_held_lock = nullptr;
}

DirectoryLock platform_lock_directory(const std::string& dir, int timeout_ms) {
  return take_directory_lock(windows_lock_system(), narrow(lock_name(dir)),
                             timeout_ms);
}
