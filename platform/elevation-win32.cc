// SPDX-License-Identifier: Apache-2.0
// The clean-only run with administrator rights, on Windows: the shell's
// "runas" verb on this executable, and a named event as the token's object.

// Declares rand_s, which draws from the system's random source: the
// runtime's own switch, reserved name and all.
#define _CRT_RAND_S  // NOLINT(bugprone-reserved-identifier)
#include <windows.h>
// After windows.h, which they build on.
#include <sddl.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "platform/elevation.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"

namespace {

// The object's name.  Local: the elevated run starts in the asker's
// session, and no other session has any business with it.
std::wstring token_object_name(const std::string& token) {
  return L"Local\\kivo-cleanup-" + widen(token);
}

// A token nobody can guess: 128 bits from the system's random source, as
// 32 lower-case hex digits.  Empty when the source fails.
std::string new_token() {
  std::string token;
  for (int i = 0; i < 4; ++i) {
    unsigned int value = 0;
    if (rand_s(&value) != 0)
      return std::string();
    for (int shift = 28; shift >= 0; shift -= 4)
      token += "0123456789abcdef"[(value >> shift) & 0xf];
  }
  return token;
}

// Creates the token's event, which only administrators and the system may
// open: the elevated run, under whichever administrator's name the user
// gave, can; other programs of the asking user cannot.  Null when it could
// not be made, or when something had the name already.
HANDLE create_token_object(const std::string& token) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;GA;;;BA)(A;;GA;;;SY)", SDDL_REVISION_1, &descriptor,
          nullptr))
    return nullptr;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  HANDLE event = CreateEventW(&attributes, TRUE, FALSE,
                              token_object_name(token).c_str());
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  LocalFree(descriptor);
  if (event && existed) {
    CloseHandle(event);
    return nullptr;
  }
  return event;
}

// Asks the shell to start this executable elevated with |parameters|; the
// process's handle in |process|, or the system's error in |error|.
bool start_elevated(const std::wstring& parameters, HANDLE* process,
                    int* error) {
  std::string self;
  if (!platform_executable_path(&self)) {
    *error = static_cast<int>(GetLastError());
    return false;
  }
  const std::wstring file = widen(self);
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  // The handle, to wait for the run and read its exit code.  No error box
  // from the shell: nobody watches this process.  The consent prompt is
  // the system's, not the shell's, and still shows.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    *error = static_cast<int>(GetLastError());
    return false;
  }
  *process = info.hProcess;
  if (*process)
    return true;
  *error = ERROR_INVALID_HANDLE;  // Started, but nothing to wait for.
  return false;
}

// Waits for |process| at most |timeout_ms| and tells how it ended.
ElevatedOutcome wait_for(HANDLE process, int timeout_ms, int* detail) {
  const DWORD waited =
      WaitForSingleObject(process, static_cast<DWORD>(timeout_ms));
  if (waited == WAIT_TIMEOUT)
    return kElevatedTimedOut;
  DWORD code = 0;
  if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code)) {
    *detail = static_cast<int>(GetLastError());
    return kElevatedFailed;
  }
  *detail = static_cast<int>(code);
  return code == 0 ? kElevatedDone : kElevatedFailed;
}

}  // namespace

ElevatedOutcome platform_run_elevated_cleanup(int timeout_ms, int* detail) {
  const std::string token = new_token();
  const HANDLE object = token.empty() ? nullptr : create_token_object(token);
  if (!object) {
    *detail = static_cast<int>(GetLastError());
    return kElevatedNotStarted;
  }
  HANDLE process = nullptr;
  ElevatedOutcome outcome = kElevatedNotStarted;
  if (start_elevated(widen(kCleanupArgument + token), &process, detail)) {
    outcome = wait_for(process, timeout_ms, detail);
    CloseHandle(process);
  } else if (*detail == ERROR_CANCELLED) {
    outcome = kElevatedDeclined;
  }
  // Once the object is gone, a run started late with this token finds no
  // asker and does nothing.
  CloseHandle(object);
  return outcome;
}

bool platform_cleanup_token_waiting(const std::string& token) {
  const HANDLE object = OpenEventW(SYNCHRONIZE, FALSE,
                                   token_object_name(token).c_str());
  if (!object)
    return false;
  CloseHandle(object);
  return true;
}
