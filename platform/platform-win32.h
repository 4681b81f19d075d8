// SPDX-License-Identifier: Apache-2.0
// What the Windows files of the platform layer share.
#ifndef KIVO_PLATFORM_PLATFORM_WIN32_H_
#define KIVO_PLATFORM_PLATFORM_WIN32_H_

#include <string>
#include <vector>

#include "platform/tree_removal.h"

/// UTF-8 to UTF-16 and back.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& wide);

/// The form of a path that the file API accepts beyond MAX_PATH characters,
/// whatever the system's long-path setting.  The system takes such a path
/// literally, so it is made full first.
std::wstring extended_path(const std::wstring& original);

/// |path| without the extended prefix.
std::wstring plain_path(const std::wstring& path);

/// Asks the kernel directly for one class of information about the file
/// open as |handle|: the documented calls fetch more (the volume's serial
/// number, times, sizes) at a dozen round trips to Wine's server.
bool query_file_information(void* handle, int information_class, void* buffer,
                            unsigned long size);
const int kFileInternalInformation = 6;

/// The entries of the directory |dir| ("." and ".." left out) with their
/// attributes.  False, with the system's error, when the listing could not
/// be read to its end.
bool list_directory_win32(const std::wstring& dir,
                          std::vector<ListedEntry>* entries, int* error);

#endif  // KIVO_PLATFORM_PLATFORM_WIN32_H_
