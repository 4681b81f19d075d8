// SPDX-License-Identifier: Apache-2.0
// Win32 implementation of the platform layer.  Every call goes through the
// wide API with UTF-8 converted at this boundary, so non-ASCII paths and
// arguments work whatever the system's code page.

#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>
#include <shellapi.h>

#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/platform.h"

const char kPathSeparator = '\\';

void (*g_platform_tree_listed)(const std::filesystem::path& root) = nullptr;

namespace {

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

// The form of a path that the file API accepts beyond MAX_PATH characters,
// whatever the system's long-path setting.  The system takes such a path
// literally, so it is made full first.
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

// |path| without the extended prefix: the form documented for the shell.
std::wstring plain_path(const std::wstring& path) {
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    return L"\\\\" + path.substr(8);
  if (path.compare(0, 4, kExtendedPrefix) == 0)
    return path.substr(4);
  return path;
}

// Asks the shell to open |file| with |params|; on failure stores the
// system's error in |error|.
bool shell_open(const std::wstring& file, const std::wstring& params,
                int* error) {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  // Nobody sees this process: a modal error or "open with" box from the
  // shell would hang the run, and every later one waiting on its lock.
  // NOASYNC, because the process exits right after the call and would cut
  // short whatever the shell still does on its behalf.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWDEFAULT;
  if (!ShellExecuteExW(&info)) {
    *error = static_cast<int>(GetLastError());
    return false;
  }
  if (info.hProcess)
    CloseHandle(info.hProcess);
  return true;
}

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
    set_default_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Takes the current directory out of the search order everywhere.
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

bool platform_open(const std::string& file, const std::string& params,
                   int* error) {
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
  if (shell_open(wide_file, wide_params, error))
    return true;
  // A plain short path is the documented form.  Wine's process creation,
  // though, turns it back into its long form in a MAX_PATH buffer and,
  // when that does not fit, goes on with whatever the buffer held (error
  // 1400, or another); an extended path it takes as it stands.  So that
  // form is tried once when the plain one failed.
  if (short_file.empty() ||
      !fits_command_line(short_file.size(), wide_params.size()))
    return false;
  return shell_open(short_file, wide_params, error);
}

namespace {

// Opens |path| for reading, shared every way.  A file another process holds
// without sharing (a virus scanner or an indexer looking at it, an updater
// writing it) is tried again every 50 ms for up to 2 s.
HANDLE open_for_reading(const std::wstring& path) {
  const int kRetryMilliseconds = 50;
  const int kPatienceMilliseconds = 2000;
  for (int waited = 0;; waited += kRetryMilliseconds) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
    const HANDLE file = CreateFileW(
        path.c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE ||
        GetLastError() != ERROR_SHARING_VIOLATION ||
        waited >= kPatienceMilliseconds)
      return file;
    Sleep(kRetryMilliseconds);
  }
}

}  // namespace

bool platform_read_file(const std::string& path, size_t limit,
                        std::string* text) {
  const HANDLE file = open_for_reading(extended_path(widen(path)));
  if (file == INVALID_HANDLE_VALUE)
    return false;
  bool read_whole = GetFileType(file) == FILE_TYPE_DISK;
  std::string content;
  // One byte past the limit tells a file that is too long, whatever its
  // size said when we looked.
  char buffer[8192];
  while (read_whole && content.size() <= limit) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr))
      read_whole = false;
    else if (n == 0)
      break;
    else
      content.append(buffer, n);
  }
  CloseHandle(file);
  if (!read_whole || content.size() > limit)
    return false;
  *text = std::move(content);
  return true;
}

namespace {

// One entry of a tree about to be removed.
struct TreeEntry {
  std::wstring path;
  DWORD attributes;
};

bool is_link(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A directory we descend into: junctions and symbolic links are not.
bool is_real_directory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(attributes);
}

// Appends the entries of |directory| to |entries| and the subdirectories to
// |pending|.  False when the listing could not be read to its end.
bool list_entries(const std::wstring& directory,
                  std::vector<TreeEntry>* entries,
                  std::vector<std::wstring>* pending) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileExW(
      (directory + L"\\*").c_str(), FindExInfoBasic, &data,
      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE)
    return false;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..")
      continue;
    entries->push_back({directory + L"\\" + name, data.dwFileAttributes});
    if (is_real_directory(data.dwFileAttributes))
      pending->push_back(entries->back().path);
  } while (FindNextFileW(find, &data));
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(find);
  return complete;
}

// Every entry of the tree at |root|, each directory before its contents,
// without entering links.  Iterative, so no depth can exhaust the stack.
bool collect_tree(const std::wstring& root, std::vector<TreeEntry>* entries) {
  const DWORD attributes = GetFileAttributesW(root.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return false;
  entries->push_back({root, attributes});
  std::vector<std::wstring> pending;
  if (is_real_directory(attributes))
    pending.push_back(root);
  while (!pending.empty()) {
    const std::wstring directory = pending.back();
    pending.pop_back();
    if (!list_entries(directory, entries, &pending))
      return false;
  }
  return true;
}

// Above this many entries a tree is not held open all at once.  Wine's
// server keeps a Unix descriptor for every file open in any of its
// processes and refuses more than its own limit (often 20,000); the budget
// leaves room for everybody else, and an open refused all the same falls
// back to the way for larger trees.
const size_t kHeldHandleBudget = 16384;

bool is_read_only(const TreeEntry& entry) {
  return (entry.attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Opens |entry| itself for deletion, a link as a link and never its target,
// with no sharing: fails while anybody else has it open.
HANDLE open_for_deletion(const TreeEntry& entry, DWORD flags) {
  const DWORD access =
      DELETE | (is_read_only(entry) ? FILE_WRITE_ATTRIBUTES : 0);
  return CreateFileW(
      entry.path.c_str(), access, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | flags,
      nullptr);
}

bool set_attributes(HANDLE handle, DWORD attributes) {
  // Only these can be set; a listing also reports others (directory,
  // compressed, reparse point, ...) that the call may refuse.
  const DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                         FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                         FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  attributes &= settable;
  FILE_BASIC_INFO info = {};  // Times of zero stay as they are.
  info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(handle, FileBasicInfo, &info,
                                    sizeof info) != 0;
}

bool set_disposition(HANDLE handle, bool delete_on_close) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = delete_on_close ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// Marks |entry|, open as |handle|, to go when the handle closes.  The
// system refuses the mark for a running program or a loaded library (they
// hold a mapping, not a handle) and for a read-only file, so that
// attribute is cleared first and restored when the mark is refused.
bool mark_for_deletion(HANDLE handle, const TreeEntry& entry) {
  if (is_read_only(entry) &&
      !set_attributes(handle, entry.attributes & ~FILE_ATTRIBUTE_READONLY))
    return false;
  if (set_disposition(handle, true))
    return true;
  if (is_read_only(entry))
    set_attributes(handle, entry.attributes);
  return false;
}

// Takes back mark_for_deletion.
void unmark(HANDLE handle, const TreeEntry& entry) {
  set_disposition(handle, false);
  if (is_read_only(entry))
    set_attributes(handle, entry.attributes);
}

// A handle held on one entry of a tree.
struct HeldEntry {
  HANDLE handle;
  const TreeEntry* entry;
  bool marked;
};

// Lets every held entry go: unmarked ones stay, marked ones are deleted,
// the contents of a directory before the directory.
void close_held(const std::vector<HeldEntry>& held) {
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    CloseHandle(it->handle);
}

// True when |handle| is a directory that is no link.  A directory we listed
// must still be one when we hold it: a link put in its place since would
// lead the deletion of what we listed below it out of the tree.
bool holds_real_directory(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) != 0 &&
         is_real_directory(info.dwFileAttributes);
}

// Opens |entry| for deletion into |held| and, for a listed directory, checks
// that it still is one.  False when it could not be opened (nothing added)
// or has changed (added, unmarked).
bool open_held(const TreeEntry& entry, std::vector<HeldEntry>* held,
               bool* changed) {
  const HANDLE handle = open_for_deletion(entry, 0);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  held->push_back({handle, &entry, false});
  *changed = is_real_directory(entry.attributes) && !holds_real_directory(handle);
  return !*changed;
}

// How holding a tree open ended.  kChanged: a directory became something
// else between its listing and its opening.
enum HoldResult { kHeld, kInUse, kNotOpened, kChanged };

// Opens every entry of |entries| for deletion and marks each one that can be
// marked while its parent still holds it (all but real directories).  On
// kHeld every handle is in |held|; otherwise every mark is taken back and
// every handle closed, and the tree is as it was.  kNotOpened, when an entry
// could not be opened, may also mean our own second link to one file or too
// many open files.
HoldResult hold_tree(const std::vector<TreeEntry>& entries,
                     std::vector<HeldEntry>* held) {
  held->reserve(entries.size());
  HoldResult result = kHeld;
  // Each directory comes before its contents, so every path opened below
  // runs through directories already held unshared and checked: none of
  // them can be renamed or replaced by a link any more.
  for (const TreeEntry& entry : entries) {
    bool changed = false;
    if (!open_held(entry, held, &changed)) {
      result = changed ? kChanged : kNotOpened;
      break;
    }
    if (!is_real_directory(entry.attributes)) {
      if (!mark_for_deletion(held->back().handle, entry)) {
        result = kInUse;
        break;
      }
      held->back().marked = true;
    }
  }
  if (result == kHeld)
    return kHeld;
  for (const HeldEntry& h : *held)
    if (h.marked)
      unmark(h.handle, *h.entry);
  close_held(*held);
  held->clear();
  return result;
}

// Deletes held directories, deepest first, each once it is empty, and lets
// every handle go.
bool delete_held_directories(const std::vector<HeldEntry>& directories) {
  bool removed = true;
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    removed = mark_for_deletion(it->handle, *it->entry) && removed;
    CloseHandle(it->handle);
  }
  return removed;
}

// Deletes a held tree: the marked entries go as their handles close, then
// the directories.
bool delete_held_tree(const std::vector<HeldEntry>& held) {
  std::vector<HeldEntry> directories;
  for (const HeldEntry& h : held) {
    if (h.marked)
      CloseHandle(h.handle);
    else
      directories.push_back(h);
  }
  return delete_held_directories(directories);
}

// For a tree too large to hold whole: holds its real directories open,
// unshared and checked, so that its files can be proved and deleted by name
// without a directory on their path turning into a link meanwhile.  False,
// with nothing held, when one cannot be opened, has changed, or there are
// more than the budget.
bool hold_directories(const std::vector<TreeEntry>& entries,
                      std::vector<HeldEntry>* held) {
  for (const TreeEntry& entry : entries) {
    if (!is_real_directory(entry.attributes))
      continue;
    bool changed = false;
    if (held->size() == kHeldHandleBudget || !open_held(entry, held, &changed)) {
      close_held(*held);
      held->clear();
      return false;
    }
  }
  return true;
}

// For a tree too large to hold open: true when the file (or link) |entry|
// could be deleted now, proved by marking it and taking the mark back.
bool is_free(const TreeEntry& entry) {
  const HANDLE handle = open_for_deletion(entry, 0);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  const bool free = mark_for_deletion(handle, entry);
  if (free)
    unmark(handle, entry);
  CloseHandle(handle);
  return free;
}

bool delete_entry(const TreeEntry& entry) {
  // A plain file is marked at the open itself.  A directory is not: a
  // directory marked so that is not empty stays without a word.
  if (!is_read_only(entry) && (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const HANDLE handle = open_for_deletion(entry, FILE_FLAG_DELETE_ON_CLOSE);
    return handle != INVALID_HANDLE_VALUE && CloseHandle(handle);
  }
  const HANDLE handle = open_for_deletion(entry, 0);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  const bool marked = mark_for_deletion(handle, entry);
  CloseHandle(handle);
  return marked;
}

// All or nothing, one entry at a time: every entry is proved free before
// the first goes.  Something may take hold of an entry between its proof
// and its deletion, which holding the whole tree rules out.
bool probe_and_remove(const std::vector<TreeEntry>& entries) {
  std::vector<HeldEntry> directories;
  if (!hold_directories(entries, &directories))
    return false;
  for (const TreeEntry& entry : entries) {
    if (!is_real_directory(entry.attributes) && !is_free(entry)) {
      close_held(directories);
      return false;
    }
  }
  bool removed = true;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (!is_real_directory(it->attributes))
      removed = delete_entry(*it) && removed;
  return delete_held_directories(directories) && removed;
}

}  // namespace

std::vector<std::filesystem::path> platform_directory_entries(
    const std::filesystem::path& dir) {
  // Listed through the extended form: the standard iterator of this runtime
  // fails on directories past MAX_PATH.
  std::vector<TreeEntry> found;
  std::vector<std::wstring> subdirectories;
  list_entries(extended_path(dir.wstring()), &found, &subdirectories);
  std::vector<std::filesystem::path> entries;
  entries.reserve(found.size());
  for (const TreeEntry& entry : found)
    entries.push_back(dir / entry.path.substr(entry.path.rfind(L'\\') + 1));
  return entries;
}

bool platform_remove_tree(const std::filesystem::path& path) {
  std::vector<TreeEntry> entries;
  if (!collect_tree(extended_path(path.wstring()), &entries))
    return false;
  if (g_platform_tree_listed)
    g_platform_tree_listed(path);
  // All or nothing: while anything in the tree is in use (an old instance
  // still running from it), the whole tree stays for a later run.  Holding
  // every entry open, marked, proves that and deletes in one pass.
  if (entries.size() <= kHeldHandleBudget) {
    std::vector<HeldEntry> held;
    switch (hold_tree(entries, &held)) {
      case kHeld:
        return delete_held_tree(held);
      case kInUse:
      case kChanged:
        return false;
      case kNotOpened:
        break;
    }
  }
  return probe_and_remove(entries);
}

namespace {

HANDLE open_for_identity(const std::filesystem::path& path) {
  return CreateFileW(extended_path(path.wstring()).c_str(),
                     FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

// The number of the file open as |handle| on its volume.  Asked of the
// kernel directly: the documented calls also fetch the volume's serial
// number, which costs Wine a dozen round trips to its server.
bool file_number(HANDLE handle, LONGLONG* number) {
  typedef LONG(WINAPI * QueryInformationFileFunction)(HANDLE, void*, void*,
                                                      ULONG, int);
  static const auto query = reinterpret_cast<QueryInformationFileFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(
          GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  struct {
    ULONG_PTR status;
    ULONG_PTR information;
  } io_status;
  const int kFileInternalInformation = 6;
  return query && query(handle, &io_status, number, sizeof *number,
                        kFileInternalInformation) == 0;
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

// The volume and index of the entry at |path|, links followed.
bool file_identity(const std::filesystem::path& path,
                   BY_HANDLE_FILE_INFORMATION* info) {
  const HANDLE handle = open_for_identity(path);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  const bool known = GetFileInformationByHandle(handle, info) != 0;
  CloseHandle(handle);
  return known;
}

}  // namespace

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

// ---- Running safely beside other runs ------------------------------------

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

// The name of the mutex that guards the directory |dir|.  Taken from the
// directory's identity on disk, so that every way of reaching it (another
// drive letter for it, a share, a junction) shares one lock; from its path
// when the system cannot tell the identity.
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

}  // namespace

namespace {

// A function of kernel32 looked up by |name|: not every system has it.
template <typename Function>
Function kernel_function(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

// The prefix ("kivo\\") of names in the private namespace "kivo" bounded to
// the Administrators group, which only an elevated administrator can
// create or open, so that no other user can take a name in it first.
// Empty where the system has no private namespaces or refuses this one (a
// process that is not elevated).  Under Wine 8 CreateBoundaryDescriptorW
// fails and AddSIDToBoundaryDescriptor is a stub that aborts the process
// when called, so the second is called only after the first succeeded.
// The namespace stays open while the process lives: the mutex is in it.
std::wstring administrators_namespace() {
  typedef HANDLE(WINAPI * CreateBoundary)(LPCWSTR, ULONG);
  typedef BOOL(WINAPI * AddSid)(HANDLE*, PSID);
  typedef HANDLE(WINAPI * CreateNamespace)(LPSECURITY_ATTRIBUTES, LPVOID,
                                           LPCWSTR);
  typedef HANDLE(WINAPI * OpenNamespace)(LPVOID, LPCWSTR);
  const auto create_boundary =
      kernel_function<CreateBoundary>("CreateBoundaryDescriptorW");
  const auto add_sid = kernel_function<AddSid>("AddSIDToBoundaryDescriptor");
  const auto create_namespace =
      kernel_function<CreateNamespace>("CreatePrivateNamespaceW");
  const auto open_namespace =
      kernel_function<OpenNamespace>("OpenPrivateNamespaceW");
  if (!create_boundary || !add_sid || !create_namespace || !open_namespace)
    return std::wstring();
  HANDLE boundary = create_boundary(L"kivo", 0);
  if (!boundary)
    return std::wstring();
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Objects in it, for administrators only.
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid,
                          &sid_size) ||
      !add_sid(&boundary, sid) ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;GA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr))
    return std::wstring();
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  HANDLE space = create_namespace(&attributes, boundary, L"kivo");
  if (!space && GetLastError() == ERROR_ALREADY_EXISTS)
    space = open_namespace(boundary, L"kivo");
  LocalFree(descriptor);
  return space ? L"kivo\\" : std::wstring();
}

// Creates or opens the mutex named |name|; null when the system refuses
// (an object of another type has the name, say).
HANDLE named_mutex(const std::wstring& name) {
  return CreateMutexW(nullptr, FALSE, name.c_str());
}

}  // namespace

DirectoryLock platform_lock_directory(const std::string& dir, int timeout_ms) {
  const std::wstring name = lock_name(dir);
  bool session_only = false;
  const std::wstring space = administrators_namespace();
  HANDLE mutex = nullptr;
  if (!space.empty()) {
    mutex = named_mutex(space + name);
  } else {
    // Global, so that runs in other sessions wait too; the local namespace
    // where the global one is refused, which the run is told.
    mutex = named_mutex(L"Global\\" + name);
    if (!mutex) {
      mutex = named_mutex(L"Local\\" + name);
      session_only = true;
    }
  }
  if (!mutex)
    return kLockFailed;
  const DWORD waited =
      WaitForSingleObject(mutex, static_cast<DWORD>(timeout_ms));
  // A run that died holding the mutex abandons it to us.  The handle stays
  // open: the mutex is ours until the process ends.
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
    return session_only ? kLockTakenInSession : kLockTaken;
  CloseHandle(mutex);
  return waited == WAIT_TIMEOUT ? kLockBusy : kLockFailed;
}

namespace {

// Opens the log file |path| as itself, never through a link: a symbolic
// link or junction is seen as the reparse point it is, and a directory does
// not open at all.  An existing file is opened without creating; only a
// name that holds nothing is created, exclusively, so that a dangling link
// (which Wine shows as nothing there) is never followed to create its
// target.
HANDLE open_log_handle(const std::wstring& path) {
  const DWORD access = GENERIC_READ | GENERIC_WRITE;
  const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE file = CreateFileW(path.c_str(), access, sharing, nullptr,
                            OPEN_EXISTING, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
    file = CreateFileW(path.c_str(), access, sharing, nullptr, CREATE_NEW,
                       flags, nullptr);
  return file;
}

}  // namespace

bool platform_open_log_file(const std::filesystem::path& path,
                            uint64_t keep_at_most, std::fstream* stream,
                            uint64_t* size_found) {
  const std::wstring name = extended_path(path.wstring());
  const HANDLE file = open_log_handle(name);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  BY_HANDLE_FILE_INFORMATION info;
  // Read-only is honoured even where the process could write regardless
  // (an administrator under Wine, which maps the attribute to write bits).
  const DWORD not_plain = FILE_ATTRIBUTE_REPARSE_POINT |
                          FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY;
  bool plain = GetFileType(file) == FILE_TYPE_DISK &&
               GetFileInformationByHandle(file, &info) &&
               (info.dwFileAttributes & not_plain) == 0 &&
               info.nNumberOfLinks == 1;
  if (plain) {
    *size_found = static_cast<uint64_t>(info.nFileSizeHigh) << 32 |
                  info.nFileSizeLow;
    if (*size_found > keep_at_most)
      plain = SetEndOfFile(file) != 0;
  }
  // Our handle shares no deletion, so the name cannot be moved to another
  // file before the stream opens it.
  if (plain)
    stream->open(std::filesystem::path(name),
                 std::ios::in | std::ios::out | std::ios::app);
  CloseHandle(file);
  return plain && stream->is_open();
}
