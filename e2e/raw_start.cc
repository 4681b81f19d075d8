// SPDX-License-Identifier: Apache-2.0
// raw_start: starts PROGRAM with the command line "PROGRAM" TAIL, TAIL
// exactly as given (one argument here, so any text survives the way in),
// waits for it and exits with its exit code; 1 when it cannot start it.
// With --units, each "\uXXXX" in TAIL stands for that UTF-16 code unit, so
// that a surrogate without its pair, which no UTF-8 argument can carry,
// can be given.
// Usage: raw_start [--units] PROGRAM TAIL

#include <windows.h>

#include <string>

namespace {

// |text| with each "\uXXXX" made the code unit XXXX.
std::wstring with_units(const std::wstring& text) {
  std::wstring units;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, L"\\u") == 0 && i + 6 <= text.size()) {
      units += static_cast<wchar_t>(std::stoul(text.substr(i + 2, 4), nullptr,
                                               16));
      i += 5;
    } else {
      units += text[i];
    }
  }
  return units;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool units = argc == 4 && std::wstring(argv[1]) == L"--units";
  if (units) {
    --argc;
    ++argv;
  }
  if (argc != 3)
    return 2;
  const std::wstring tail = units ? with_units(argv[2]) : argv[2];
  std::wstring line = L"\"" + std::wstring(argv[1]) + L"\" " + tail;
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
