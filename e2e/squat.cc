// SPDX-License-Identifier: Apache-2.0
// squat DIR READY RELEASE PREFIX...: takes the names of DIR's lock before
// kivo can, as any process of the same machine could: an event (an object
// of another type than kivo's mutex) under PREFIX followed by the lock's
// name, for each PREFIX given ("Global\", "Local\").  The name is made by
// kivo's own code, from the directory's volume serial number and file index.
// Creates READY once every name is taken, then polls for RELEASE every
// 50 ms, at most 120 s, and exits 0; 1 when a name cannot be taken, 2 on
// bad usage.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform-win32.h"

namespace {

bool exists(const wchar_t* path) {
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5)
    return 2;
  const std::wstring name = lock_name(narrow(argv[1]));
  std::vector<HANDLE> taken;
  for (int i = 4; i < argc; ++i) {
    const HANDLE event =
        CreateEventW(nullptr, TRUE, FALSE, (argv[i] + name).c_str());
    if (!event || GetLastError() == ERROR_ALREADY_EXISTS)
      return 1;
    taken.push_back(event);
  }
  const HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                   nullptr);
  if (ready == INVALID_HANDLE_VALUE)
    return 1;
  CloseHandle(ready);
  for (int waited = 0; waited < 120 * 1000 && !exists(argv[3]); waited += 50)
    Sleep(50);
  for (HANDLE event : taken)
    CloseHandle(event);
  return 0;
}
