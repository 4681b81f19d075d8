// SPDX-License-Identifier: Apache-2.0
// The process on Windows: its set-up before anything else runs, the path
// of its own executable, its command line, the debugger channel, and its
// working directory.

#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/command_line.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"
#include "text/encoding.h"

bool g_library_search_hardened = false;

void platform_harden_process() {
  // Looked up rather than imported: older systems lack the call.
  typedef BOOL(WINAPI * SetDefaultDllDirectoriesFunction)(DWORD);
  const auto set_default_dll_directories =
      kernel32_call<SetDefaultDllDirectoriesFunction>(
          "SetDefaultDllDirectories");
  if (set_default_dll_directories)
    g_library_search_hardened =
        set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;
  // Takes the current directory out of the search order everywhere, where
  // the call above is missing too.
  SetDllDirectoryW(L"");
}

bool platform_executable_path(std::string* path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &buffer[0],
                                       static_cast<DWORD>(buffer.size()));
    if (n == 0)
      return false;
    // A result that fills the buffer has been cut: try a larger one.
    if (n < buffer.size()) {
      buffer.resize(n);
      *path = narrow(buffer);
      return true;
    }
    if (buffer.size() > 65536)
      return false;
    buffer.resize(buffer.size() * 2);
  }
}

std::string platform_parameter_line(int /*argc*/, char** /*argv*/) {
  // Split and quoted again, the arguments could reach the target otherwise
  // than a direct start would give them: the raw text cannot.  WTF-8 keeps
  // even a surrogate without its pair, which UTF-8 would replace.
  const wchar_t* line = GetCommandLineW();
  return command_line_tail(
      wtf8_from_utf16(std::u16string(line, line + wcslen(line))));
}

void platform_debug_output(const char* text) { OutputDebugStringA(text); }

bool platform_change_directory(const std::string& dir, std::string* previous) {
  const DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring had(size, L'\0');
  const DWORD n = GetCurrentDirectoryW(size, &had[0]);
  had.resize(n < size ? n : 0);
  // The system takes a working directory of at most MAX_PATH characters
  // unless the process has opted into longer ones: past that, its 8.3 form.
  if (!SetCurrentDirectoryW(widen(dir).c_str()) &&
      !SetCurrentDirectoryW(shell_directory(dir).c_str()))
    return false;
  *previous = narrow(had);
  return true;
}
