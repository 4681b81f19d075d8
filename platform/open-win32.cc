// SPDX-License-Identifier: Apache-2.0
// Starting the configured program on Windows: the shell opens it, by a path
// and in a working directory of the forms the shell takes.

#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "platform/command_line.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"
#include "text/encoding.h"

namespace {

// Asks the shell to open |file| with |params| in |directory| (ours when
// empty); on failure stores the system's error in |error|.
bool shell_open(const std::wstring& file, const std::wstring& params,
                const std::wstring& directory, int* error) {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  // Nobody sees this process: a modal error or "open with" box from the
  // shell would hang the run, and every later one waiting on its lock.
  // So would the security warning that the shell shows, in this process,
  // before it opens a program marked as downloaded: the user met that
  // warning for kivo.exe itself, which came with the program, before kivo
  // ran at all.  NOASYNC, because the process exits right after the call
  // and would cut short whatever the shell still does on its behalf.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI |
               SEE_MASK_NOASYNC | SEE_MASK_NOZONECHECKS;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  info.nShow = SW_SHOWDEFAULT;
  // The shell may hand the start to an extension, which it reaches through
  // COM: the apartment its documentation asks for.
  const HRESULT com = CoInitializeEx(
      nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const bool started = ShellExecuteExW(&info) != 0;
  *error = started ? 0 : static_cast<int>(GetLastError());
  if (SUCCEEDED(com))
    CoUninitialize();
  if (info.hProcess)
    CloseHandle(info.hProcess);
  return started;
}

}  // namespace

bool platform_open(const std::string& file, const std::string& params,
                   const std::string& directory, int* error) {
  const std::wstring wide_directory = shell_directory(directory);
  const std::u16string units = utf16_from_wtf8(params);
  const std::wstring wide_params(units.begin(), units.end());
  const std::wstring short_file = extended_short_path(widen(file));
  const std::wstring wide_file =
      short_file.empty() ? widen(file) : plain_path(short_file);
  // The shell would cut a longer line and start the target with the rest.
  if (!fits_command_line(wide_file.size(), wide_params.size())) {
    *error = kCommandLineTooLong;
    return false;
  }
  // The directory SetDllDirectoryW gave this process is handed on to the
  // processes it starts: the program gets the system's default back.  Our
  // own libraries still come from the system directory alone, where the
  // system took that default; where it did not, the current directory
  // stays out of the search, the program's too.
  if (g_library_search_hardened)
    SetDllDirectoryW(nullptr);
  if (shell_open(wide_file, wide_params, wide_directory, error))
    return true;
  // A plain short path is the documented form.  Wine's process creation,
  // though, turns it back into its long form in a MAX_PATH buffer and,
  // when that does not fit, goes on with whatever the buffer held (error
  // 1400, or another); an extended path it takes as it stands.  So that
  // form is tried once when the plain one failed.
  if (short_file.empty() ||
      !fits_command_line(short_file.size(), wide_params.size()))
    return false;
  return shell_open(short_file, wide_params, wide_directory, error);
}
