// SPDX-License-Identifier: Apache-2.0
// The calls the removal engine's Windows seam makes, each as the system
// declares it, gathered so that a test can run the seam over a model of
// them: what flags and sharing each open asks for, which classes each
// query and mark uses, what the listing says.
#ifndef KIVO_PLATFORM_TREE_SYSTEM_WIN32_H_
#define KIVO_PLATFORM_TREE_SYSTEM_WIN32_H_

#include <windows.h>

#include "platform/tree_removal.h"

struct NtUnicodeString {
  USHORT length;
  USHORT maximum_length;
  PWSTR buffer;
};

struct NtObjectAttributes {
  ULONG length;
  HANDLE root_directory;
  NtUnicodeString* object_name;
  ULONG attributes;
  PVOID security_descriptor;
  PVOID security_quality_of_service;
};

struct NtIoStatus {
  ULONG_PTR status;
  ULONG_PTR information;
};

/// The file calls, of ntdll but the one that opens a path.
struct WindowsFileCalls {
  HANDLE(WINAPI* create_file)
  (LPCWSTR path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security,
   DWORD creation, DWORD flags, HANDLE template_file);
  LONG(WINAPI* nt_create_file)
  (HANDLE* handle, ACCESS_MASK access, NtObjectAttributes* object,
   NtIoStatus* io, LARGE_INTEGER* allocation, ULONG attributes, ULONG sharing,
   ULONG disposition, ULONG options, void* ea, ULONG ea_length);
  LONG(WINAPI* nt_query_directory_file)
  (HANDLE dir, HANDLE event, void* apc, void* apc_context, NtIoStatus* io,
   void* buffer, ULONG length, int information_class, BOOLEAN single_entry,
   NtUnicodeString* mask, BOOLEAN restart);
  LONG(WINAPI* nt_query_information_file)
  (HANDLE handle, NtIoStatus* io, void* buffer, ULONG length,
   int information_class);
  LONG(WINAPI* nt_set_information_file)
  (HANDLE handle, NtIoStatus* io, void* buffer, ULONG length,
   int information_class);
  LONG(WINAPI* nt_query_object)
  (HANDLE handle, int information_class, void* buffer, ULONG length,
   ULONG* returned);
  LONG(WINAPI* nt_close)(HANDLE handle);
  /// The system is Wine, which opens a Unix link as its target.
  bool is_wine;
};

/// The calls as the running system gives them.
const WindowsFileCalls& system_file_calls();

/// What the seam learns in one process and keeps for every removal.
struct WindowsTreeState {
  const WindowsFileCalls* calls;
  /// The system refused to mark with POSIX semantics: every later mark is
  /// made the older way at once, one call as before.
  bool posix_refused;
};

/// The engine's seam over |state|'s calls.
TreeSystem windows_tree_system_over(WindowsTreeState* state);

/// The removal engine's system calls on Windows (and under Wine).
TreeSystem windows_tree_system();

/// The identity of what |handle| holds, as the seam gives it: the 64-bit
/// file index, or the 128-bit file identity where the index cannot be made
/// unique (all ones: ReFS, Dev Drive); {0, 0} where the system gives none.
bool windows_file_identity(const WindowsFileCalls& calls, HANDLE handle,
                           EntryIdentity* identity, int* error);

/// The object manager's name of what |handle| holds, read whole (up to the
/// longest name there is): on Windows a device's path (\Device\...), under
/// Wine the file its handle reached, links resolved (\??\Z:\...).
bool windows_object_name(const WindowsFileCalls& calls, HANDLE handle,
                         std::wstring* name, int* error);

#endif  // KIVO_PLATFORM_TREE_SYSTEM_WIN32_H_
