// SPDX-License-Identifier: Apache-2.0
// What the Windows platform layer tells about the configured program before
// and after it is started: its first bytes, which machines' images the
// system runs, and what an error of its start means.

#include <windows.h>

#include <string>

#include "platform/platform-win32.h"
#include "platform/platform.h"

FileRead platform_read_file_head(const std::string& path, size_t limit,
                                 std::string* head, uint64_t* size) {
  const HANDLE file = CreateFileW(
      extended_path(widen(path)).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ? kFileMissing
                                                  : kFileUnreadable;
  LARGE_INTEGER file_size;
  bool read_whole = GetFileType(file) == FILE_TYPE_DISK &&
                    GetFileSizeEx(file, &file_size);
  std::string content(read_whole ? limit : 0, '\0');
  size_t filled = 0;
  while (read_whole && filled < limit) {
    DWORD n = 0;
    if (!ReadFile(file, &content[filled], static_cast<DWORD>(limit - filled),
                  &n, nullptr))
      read_whole = false;
    else if (n == 0)
      break;
    else
      filled += n;
  }
  CloseHandle(file);
  if (!read_whole)
    return kFileUnreadable;
  content.resize(filled);
  *head = std::move(content);
  *size = static_cast<uint64_t>(file_size.QuadPart);
  return kFileRead;
}

namespace {

unsigned machines_of(USHORT native_machine) {
  switch (native_machine) {
    // Windows 11 on ARM runs x64 programs too; Windows 10 on ARM does not,
    // and there such a program fails to start after the cleanup.
    case IMAGE_FILE_MACHINE_ARM64:
      return kMachineI386 | kMachineAmd64 | kMachineArm64;
    case IMAGE_FILE_MACHINE_AMD64:
      return kMachineI386 | kMachineAmd64;
    default:
      return kMachineI386;
  }
}

}  // namespace

unsigned platform_image_machines() {
  // The system's own machine, where it can say (Windows 10 1709 and later):
  // GetNativeSystemInfo shows a 32-bit x86 process on ARM64 an x86 system.
  typedef BOOL(WINAPI * IsWow64Process2Function)(HANDLE, USHORT*, USHORT*);
  const auto is_wow64_process2 =
      kernel32_call<IsWow64Process2Function>("IsWow64Process2");
  USHORT process_machine = 0;
  USHORT native_machine = 0;
  if (is_wow64_process2 &&
      is_wow64_process2(GetCurrentProcess(), &process_machine, &native_machine))
    return machines_of(native_machine);
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return machines_of(IMAGE_FILE_MACHINE_AMD64);
    case PROCESSOR_ARCHITECTURE_ARM64:
      return machines_of(IMAGE_FILE_MACHINE_ARM64);
    default:
      return machines_of(IMAGE_FILE_MACHINE_I386);
  }
}

bool platform_names_program_image(const std::string& file) {
  // The shell starts a ".exe" as a program whatever it holds: one that is
  // no image fails with error 193 rather than opening as a document.
  const std::string kSuffix = ".exe";
  if (file.size() < kSuffix.size())
    return false;
  std::string suffix = file.substr(file.size() - kSuffix.size());
  for (char& c : suffix)
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return suffix == kSuffix;
}

const char* platform_open_error_text(int error) {
  // Not in every SDK's headers.
  const int kErrorVirusInfected = 225;
  const int kErrorElevationRequired = 740;
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return "the file was not found";
    case ERROR_PATH_NOT_FOUND: return "the path was not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
    case ERROR_SHARING_VIOLATION: return "the file is held by another program";
    case ERROR_BAD_EXE_FORMAT: return "not a valid program for this system";
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return "a program for another processor";
    case ERROR_FILENAME_EXCED_RANGE: return "the command line is too long";
    case kErrorVirusInfected: return "blocked: a virus was found in it";
    case kErrorElevationRequired: return "the program needs elevation";
    case ERROR_NO_ASSOCIATION: return "no program opens this kind of file";
    case ERROR_CANCELLED: return "cancelled by the user";
    case ERROR_ACCESS_DISABLED_BY_POLICY: return "blocked by policy";
    case ERROR_FILE_CORRUPT: return "the file is corrupt";
    default: return "see the system's list of error codes";
  }
}
