// SPDX-License-Identifier: Apache-2.0
// Win32 implementation of the platform layer.  Every call goes through the
// wide API with UTF-8 converted at this boundary, so non-ASCII paths and
// arguments work whatever the system's code page.

#include <windows.h>
// After windows.h, which it builds on.
#include <objbase.h>
#include <shellapi.h>

#include <cwchar>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/patient_read.h"
#include "platform/platform-win32.h"
#include "platform/tree_system-win32.h"
#include "platform/platform.h"
#include "text/encoding.h"

const char kPathSeparator = '\\';

std::wstring widen(const std::string& text) {
  if (text.empty())
    return std::wstring();
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, &wide[0], n);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty())
    return std::string();
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0,
                                    nullptr, nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, &text[0], n, nullptr,
                      nullptr);
  return text;
}

void (*g_platform_step)(const char* step) = nullptr;

namespace {

const wchar_t kExtendedPrefix[] = L"\\\\?\\";

// |path| made absolute, with "." and ".." resolved and '/' turned to '\'.
std::wstring full_path(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0)
    return path;
  std::wstring full(size, L'\0');
  const DWORD n = GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
  if (n == 0 || n >= size)
    return path;
  full.resize(n);
  return full;
}

}  // namespace

std::wstring extended_path(const std::wstring& original) {
  if (original.compare(0, 4, kExtendedPrefix) == 0)
    return original;
  std::wstring path = full_path(original);
  if (path.compare(0, 2, L"\\\\") == 0)
    return L"\\\\?\\UNC\\" + path.substr(2);
  if (path.size() > 2 && path[1] == L':' && path[2] == L'\\')
    return kExtendedPrefix + path;
  return path;
}

// The form documented for the shell.
std::wstring plain_path(const std::wstring& path) {
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    return L"\\\\" + path.substr(8);
  if (path.compare(0, 4, kExtendedPrefix) == 0)
    return path.substr(4);
  return path;
}

namespace {

// The 8.3 form of |path| in its extended form, for a path too long for the
// shell, which is bound to MAX_PATH; empty when the path is short enough or
// has no such form.
std::wstring extended_short_path(const std::wstring& path) {
  if (path.size() < MAX_PATH)
    return std::wstring();
  const std::wstring extended = extended_path(path);
  std::wstring short_path(extended.size() + 1, L'\0');
  const DWORD n = GetShortPathNameW(extended.c_str(), &short_path[0],
                                    static_cast<DWORD>(short_path.size()));
  if (n == 0 || n >= short_path.size())
    return std::wstring();
  short_path.resize(n);
  return short_path;
}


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

// True once the system took the default search order for libraries that
// platform_harden_process asked for.
bool g_library_search_hardened = false;

}  // namespace

void platform_harden_process() {
  // Looked up rather than imported: older systems lack the call.
  typedef BOOL(WINAPI * SetDefaultDllDirectoriesFunction)(DWORD);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto set_default_dll_directories =
      reinterpret_cast<SetDefaultDllDirectoriesFunction>(
          reinterpret_cast<void (*)()>(
              GetProcAddress(kernel, "SetDefaultDllDirectories")));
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

namespace {

// |path| in a form the shell takes as a working directory: past MAX_PATH
// its 8.3 form, where it has one.
std::wstring shell_directory(const std::string& path) {
  const std::wstring short_path = extended_short_path(widen(path));
  return short_path.empty() ? widen(path) : plain_path(short_path);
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

// True when |file|, of the attributes |attributes|, is a link (a symbolic
// link, junction or mount point: its reparse tag is a name surrogate); a
// reparse point of another tag (a cloud file's placeholder) is the file
// itself.  The tag costs a call for reparse points only.
bool is_link(HANDLE file, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return false;
  FILE_ATTRIBUTE_TAG_INFO tag;
  return !GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag,
                                       sizeof tag) ||
         (link_attributes(attributes, tag.ReparseTag) &
          FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

namespace {

// Opens |path| for reading, shared every way.  A link at |path| opens as
// the link where |how| says so.
HANDLE open_for_reading(const std::wstring& path, ReadHow how) {
  const DWORD flags = how == kReadOnceNoLink ? FILE_FLAG_OPEN_REPARSE_POINT
                                             : FILE_ATTRIBUTE_NORMAL;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
  return CreateFileW(path.c_str(), GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, flags, nullptr);
}

// A file on disk, and opened as itself when |how| does not follow links: a
// directory does not open here at all.
bool is_disk_file(HANDLE file, ReadHow how) {
  if (GetFileType(file) != FILE_TYPE_DISK)
    return false;
  BY_HANDLE_FILE_INFORMATION info;
  return how != kReadOnceNoLink ||
         (GetFileInformationByHandle(file, &info) &&
          !is_link(file, info.dwFileAttributes));
}

// True when the system says that nothing is at |path| by its listing too.
// Wine shows a Unix link that leads nowhere as nothing to an open, while a
// search of its directory for the name finds it and passes over it.
bool listed_as_missing(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  const HANDLE found = FindFirstFileW(path.c_str(), &data);
  if (found != INVALID_HANDLE_VALUE) {
    FindClose(found);
    return false;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace

bool platform_drive_unavailable(const std::string& dir, std::string* drive) {
  const std::wstring path = plain_path(widen(dir));
  if (path.size() < 2 || path[1] != L':' || !iswalpha(path[0]))
    return false;
  const std::wstring root = path.substr(0, 2) + L"\\";
  if (GetDriveTypeW(root.c_str()) != DRIVE_NO_ROOT_DIR)
    return false;
  *drive = narrow(path.substr(0, 2));
  return true;
}

bool platform_rename_if_free(const std::filesystem::path& from,
                             const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING nothing at |to| is replaced.
  return MoveFileExW(extended_path(from.wstring()).c_str(),
                     extended_path(to.wstring()).c_str(), 0) != 0;
}

namespace {

// The file a read works on, for the calls of read_patiently.
struct ReadTarget {
  std::wstring path;
  ReadHow how;
  HANDLE file;
};

bool open_target(void* context, int* error) {
  auto* target = static_cast<ReadTarget*>(context);
  target->file = open_for_reading(target->path, target->how);
  *error = static_cast<int>(GetLastError());
  return target->file != INVALID_HANDLE_VALUE;
}

bool read_target(void* context, size_t limit, std::string* text,
                 int* error) {
  const HANDLE file = static_cast<ReadTarget*>(context)->file;
  *error = 0;
  if (!is_disk_file(file, static_cast<ReadTarget*>(context)->how))
    return false;
  // One byte past the limit tells a file that is too long, whatever its
  // size said when we looked.
  char buffer[8192];
  while (text->size() <= limit) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      *error = static_cast<int>(GetLastError());
      return false;
    }
    if (n == 0)
      break;
    text->append(buffer, n);
  }
  return true;
}

void close_target(void* context) {
  CloseHandle(static_cast<ReadTarget*>(context)->file);
}

long long tick_ms(void* /*context*/) {
  return static_cast<long long>(GetTickCount64());
}

void sleep_for_ms(void* /*context*/, int ms) { Sleep(static_cast<DWORD>(ms)); }

}  // namespace

FileRead platform_read_file(const std::string& path, size_t limit, ReadHow how,
                            std::string* text) {
  if (g_platform_step)
    g_platform_step("read");
  ReadTarget target = {extended_path(widen(path)), how, INVALID_HANDLE_VALUE};
  const ReadSystem system = {open_target, read_target, close_target,
                             tick_ms,     sleep_for_ms, &target};
  std::string content;
  int error = 0;
  const int patience_ms = how == kReadPatiently ? 2000 : 0;
  if (!read_patiently(system, patience_ms, limit, &content, &error))
    return error == ERROR_FILE_NOT_FOUND &&
                   (how != kReadOnceNoLink || listed_as_missing(target.path))
               ? kFileMissing
               : kFileUnreadable;
  if (content.size() > limit)
    return kFileUnreadable;
  *text = std::move(content);
  return kFileRead;
}

namespace {

// Asks the kernel directly for one class of information about the file
// open as |handle|: the documented calls fetch more (the volume's serial
// number, times, sizes) at a dozen round trips to Wine's server.
bool query_file_information(void* handle, int information_class, void* buffer,
                            unsigned long size) {
  typedef LONG(WINAPI * QueryInformationFile)(HANDLE, void*, void*, ULONG,
                                              int);
  static const auto query = reinterpret_cast<QueryInformationFile>(
      reinterpret_cast<void (*)()>(GetProcAddress(
          GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  struct {
    ULONG_PTR status;
    ULONG_PTR information;
  } io_status;
  return query && query(handle, &io_status, buffer, size,
                        information_class) == 0;
}
const int kFileInternalInformation = 6;

}  // namespace

std::vector<std::filesystem::path> platform_directory_entries(
    const std::filesystem::path& dir) {
  if (g_platform_step)
    g_platform_step("list");
  // Listed as the removal lists the install directory, through the
  // extended form: the standard iterator of this runtime fails on
  // directories past MAX_PATH.  An error part-way ends the list there.
  const TreeSystem system = windows_tree_system();
  std::vector<ListedEntry> listed;
  SystemHandle handle = nullptr;
  int error = 0;
  if (system.hold(system.context, nullptr, extended_path(dir.wstring()),
                  kHoldAbove, &handle, &error)) {
    system.list(system.context, handle, static_cast<size_t>(-1), &listed,
                &error);
    system.close(system.context, handle);
  }
  std::vector<std::filesystem::path> entries;
  entries.reserve(listed.size());
  for (const ListedEntry& entry : listed)
    entries.push_back(dir / entry.name);
  return entries;
}

HANDLE open_for_identity(const std::filesystem::path& path) {
  return CreateFileW(extended_path(path.wstring()).c_str(),
                     FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

namespace {

// The number of the file open as |handle| on its volume.
bool file_number(HANDLE handle, LONGLONG* number) {
  return query_file_information(handle, kFileInternalInformation, number,
                                sizeof *number);
}

bool same_file(HANDLE a, HANDLE b) {
  // Different numbers settle it without the volumes.
  LONGLONG na, nb;
  if (file_number(a, &na) && file_number(b, &nb) && na != nb)
    return false;
  BY_HANDLE_FILE_INFORMATION ia, ib;
  return GetFileInformationByHandle(a, &ia) &&
         GetFileInformationByHandle(b, &ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace

bool file_identity(const std::filesystem::path& path,
                   BY_HANDLE_FILE_INFORMATION* info) {
  const HANDLE handle = open_for_identity(path);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  const bool known = GetFileInformationByHandle(handle, info) != 0;
  CloseHandle(handle);
  return known;
}

bool platform_same_entry(const std::filesystem::path& a,
                         const std::filesystem::path& b) {
  const HANDLE ha = open_for_identity(a);
  if (ha == INVALID_HANDLE_VALUE)
    return false;
  const HANDLE hb = open_for_identity(b);
  const bool same = hb != INVALID_HANDLE_VALUE && same_file(ha, hb);
  if (hb != INVALID_HANDLE_VALUE)
    CloseHandle(hb);
  CloseHandle(ha);
  return same;
}

bool platform_final_path(const std::filesystem::path& path,
                         std::filesystem::path* final) {
  const HANDLE handle = open_for_identity(path);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  std::wstring name(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(handle, &name[0],
                                      static_cast<DWORD>(name.size()), 0);
  if (n >= name.size()) {
    name.resize(n + 1);
    n = GetFinalPathNameByHandleW(handle, &name[0],
                                  static_cast<DWORD>(name.size()), 0);
  }
  CloseHandle(handle);
  if (n == 0 || n >= name.size())
    return false;
  name.resize(n);
  // The plain form, whose parts compare with those of the paths we build.
  *final = std::filesystem::path(plain_path(name));
  return true;
}

bool platform_resolve_path(const std::filesystem::path& path,
                           std::filesystem::path* resolved) {
  std::wstring text = path.wstring();
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/'))
    text.pop_back();
  // As every call that opens a path takes it: "." and ".." by name, and
  // the last name without its trailing dots and blanks.
  const std::filesystem::path full(full_path(text));
  if (platform_final_path(full, resolved))
    return true;
  // A name that holds anything, a link that leads nowhere included, is no
  // name an entry could be created under.
  const std::wstring extended = extended_path(full.wstring());
  if (GetFileAttributesW(extended.c_str()) != INVALID_FILE_ATTRIBUTES ||
      GetLastError() != ERROR_FILE_NOT_FOUND || !listed_as_missing(extended))
    return false;
  std::filesystem::path parent;
  if (!full.has_filename() || !platform_final_path(full.parent_path(), &parent))
    return false;
  *resolved = parent / full.filename();
  return true;
}

FileType platform_file_type(const std::filesystem::path& path) {
  if (path.empty())
    return kFileTypeNone;
  // The runtime's own status calls are bound to MAX_PATH unless the system
  // allows longer paths: the extended form is not.
  DWORD attributes = GetFileAttributesW(extended_path(path.wstring()).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return kFileTypeNone;
  // Those are a link's own attributes; a handle opened through the link
  // tells the target's, and fails for a link that leads nowhere.
  BY_HANDLE_FILE_INFORMATION info;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (!file_identity(path, &info))
      return kFileTypeNone;
    attributes = info.dwFileAttributes;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? kFileTypeDirectory
                                                      : kFileTypeFile;
}
