// SPDX-License-Identifier: Apache-2.0
// What the Windows files of the platform layer share.
#ifndef KIVO_PLATFORM_PLATFORM_WIN32_H_
#define KIVO_PLATFORM_PLATFORM_WIN32_H_

#include <windows.h>

#include <filesystem>
#include <string>

/// UTF-8 to UTF-16 and back.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& wide);

/// The form of a path that the file API accepts beyond MAX_PATH characters,
/// whatever the system's long-path setting.  The system takes such a path
/// literally, so it is made full first.
std::wstring extended_path(const std::wstring& original);

/// |path| without the extended prefix.
std::wstring plain_path(const std::wstring& path);

/// |path| made absolute, with "." and ".." resolved and '/' turned to '\';
/// |path| itself where the system cannot say.
std::wstring full_path(const std::wstring& path);

/// The 8.3 form of |path| in its extended form, for a path too long for the
/// shell; empty when the path is short enough or has no such form.
std::wstring extended_short_path(const std::wstring& path);

/// |path| in a form the shell takes as a working directory: past MAX_PATH
/// its 8.3 form, where it has one.
std::wstring shell_directory(const std::string& path);

/// True when the system says that nothing is at |path| by its listing too,
/// not only by an open.
bool listed_as_missing(const std::wstring& path);

/// True once the system took the default search order for libraries that
/// platform_harden_process asked for.
extern bool g_library_search_hardened;

/// The function |name| of |module|, a system library that every process
/// has loaded, looked up rather than imported; null where the system lacks
/// it.
template <typename Call>
Call system_call(const wchar_t* module, const char* name) {
  return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(module), name)));
}

/// The function |name| of ntdll: the calls below the documented API, which
/// have no import library.
template <typename Call>
Call ntdll_call(const char* name) {
  return system_call<Call>(L"ntdll.dll", name);
}

/// NtQueryInformationFile's class of a file's index within its volume.
inline constexpr int kFileInternalInformation = 6;

/// The function |name| of kernel32: a call that older systems lack.
template <typename Call>
Call kernel32_call(const char* name) {
  return system_call<Call>(L"kernel32.dll", name);
}

/// The volume and index of the entry at |path|, links followed; false when
/// the system cannot tell.
bool file_identity(const std::filesystem::path& path,
                   BY_HANDLE_FILE_INFORMATION* info);

/// The entry at |path|, links followed, opened for its attributes only and
/// shared every way; invalid when it does not open.
HANDLE open_for_identity(const std::filesystem::path& path);

/// True when |file|, of the attributes |attributes|, is a link (its reparse
/// tag a name surrogate); a reparse point of another tag is the file itself.
bool is_link(HANDLE file, DWORD attributes);

/// The name of the mutex that guards the directory |dir|, without its
/// namespace: the same for every path that reaches the directory.
std::wstring lock_name(const std::string& dir);

#endif  // KIVO_PLATFORM_PLATFORM_WIN32_H_
