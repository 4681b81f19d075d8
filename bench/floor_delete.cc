// SPDX-License-Identifier: Apache-2.0
// floor_delete: the floor for kivo.exe's cleanup.  Deletes each directory
// tree named on the command line with the fewest calls Windows offers
// (FindFirstFileExW, DeleteFileW, RemoveDirectoryW) and none of kivo's
// care: no proof that nothing is in use, no read-only files, no links.
// Exits 0 when every tree is gone, 1 otherwise, 2 on bad usage.

#include <windows.h>

#include <string>

namespace {

bool delete_tree(const std::wstring& directory) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileExW(
      (directory + L"\\*").c_str(), FindExInfoBasic, &data,
      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE)
    return false;
  bool deleted = true;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..")
      continue;
    const std::wstring path = directory + L"\\" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      deleted = delete_tree(path) && deleted;
    else
      deleted = DeleteFileW(path.c_str()) && deleted;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return RemoveDirectoryW(directory.c_str()) && deleted;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2)
    return 2;
  bool deleted = true;
  for (int i = 1; i < argc; ++i)
    deleted = delete_tree(argv[i]) && deleted;
  return deleted ? 0 : 1;
}
