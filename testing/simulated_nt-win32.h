// SPDX-License-Identifier: Apache-2.0
// A small model of the NT file calls the removal engine's Windows seam
// makes, answering as Windows documents them where Wine answers otherwise:
// share modes and what an open without them lets others do, a name-surrogate
// reparse point opened as itself only when asked, reparse tags in listings,
// which attributes can be set, POSIX and older deletion, 64-bit file indexes
// of all ones beside 128-bit identities, an empty directory's first listing
// answered "no such file".  The seam runs over it through its calls
// (windows_tree_system_over), and a test acts as another process on it.
#ifndef KIVO_TESTING_SIMULATED_NT_WIN32_H_
#define KIVO_TESTING_SIMULATED_NT_WIN32_H_

#include <windows.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/tree_system-win32.h"

/// Reparse tags: a junction's and a symbolic link's are name surrogates, a
/// cloud file's placeholder's is not.
const ULONG kNtTagMountPoint = 0xA0000003;
const ULONG kNtTagSymbolicLink = 0xA000000C;
const ULONG kNtTagCloud = 0x9000001A;

struct NtNode {
  bool directory = false;
  ULONG attributes = FILE_ATTRIBUTE_ARCHIVE;  // without directory, reparse
  ULONG reparse_tag = 0;                      // 0: no reparse point
  int target = -1;                            // where a name surrogate leads
  bool image = false;   // a running program's file: opens for no writing
  bool mapped = false;  // mapped as data: opens, but cannot be deleted
  std::map<std::wstring, int> children;
  int parent = -1;
  std::wstring name;
  bool delete_pending = false;
};

/// One open handle.
struct NtOpen {
  int node;
  ACCESS_MASK access;
  ULONG sharing;
  bool ours;          // the seam's, not another process's
  bool posix_delete;  // marked with POSIX semantics through it
  size_t listed = 0;  // the entries its listing has handed out
  std::wstring path;  // the full name it was opened by
};

/// What kind of Windows the model is.
struct NtSystem {
  bool posix_deletion = true;  // Windows 10 1607 and later, on NTFS
  bool unique_indexes = true;  // false: 64-bit indexes of all ones (ReFS)
  bool empty_is_no_such_file = false;  // an empty first listing says so
  bool wine = false;                   // the seam takes it for Wine
};

struct NtModel {
  NtSystem system;
  std::vector<NtNode> nodes;  // node 0 is the volume's root, "C:"
  std::map<HANDLE, NtOpen> opens;
  std::multimap<int, HANDLE> opens_of;  // each node's
  std::deque<char> handle_cells;  // each handle is the address of one
  int disposition_ex_calls = 0;     // marks asked with the POSIX class
  std::vector<std::string> broken;  // what the seam asked that it must not
};

/// Empties |model| but for the root, as the system |system|, and makes it
/// the one the calls work on.
void nt_model_reset(NtModel* model, const NtSystem& system);

/// Adds an entry at |path| ("C:\\i\\1.0.0.4\\a"), whose directory must
/// exist.  Returns its node.
int nt_add(NtModel* model, const std::wstring& path, bool directory);
/// Adds a reparse point at |path| with |tag|: a name surrogate leads to
/// |target|.
int nt_add_reparse(NtModel* model, const std::wstring& path, bool directory,
                   ULONG tag, const std::wstring& target);
/// Adds |path| as a further name of the file at |existing|.
void nt_add_name(NtModel* model, const std::wstring& path,
                 const std::wstring& existing);
/// The node at |path|, links not followed; -1 when none.
int nt_find(const NtModel& model, const std::wstring& path);

/// Another process opens |path| (links followed) as asked: the status the
/// system answers.  The handle stays open until nt_close_others.
LONG nt_other_open(NtModel* model, const std::wstring& path, ACCESS_MASK access,
                   ULONG sharing);
void nt_close_others(NtModel* model);

/// The calls, working on the model made current by nt_model_reset.
const WindowsFileCalls& nt_model_calls();

#endif  // KIVO_TESTING_SIMULATED_NT_WIN32_H_
