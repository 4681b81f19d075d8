// SPDX-License-Identifier: Apache-2.0
// raw_start: starts PROGRAM with the command line "PROGRAM" TAIL, TAIL
// exactly as given (one argument here, so any text survives the way in),
// waits for it and exits with its exit code; 1 when it cannot start it.
// Usage: raw_start PROGRAM TAIL

#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3)
    return 2;
  std::wstring line = L"\"" + std::wstring(argv[1]) + L"\" " + argv[2];
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(argv[1], &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process))
    return 1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
