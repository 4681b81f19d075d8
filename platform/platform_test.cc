// SPDX-License-Identifier: Apache-2.0
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testing/test_directory.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#else
#include <signal.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// Removes |path| with no program to keep.
bool remove_tree_now(const fs::path& path) {
  TreeRefusal refusal;
  return platform_remove_tree(path, fs::path(), nullptr, &refusal);
}

// Makes |link| point at the directory |target|: natively only, as Wine,
// where the Windows build's tests run, makes no links (the README's "What
// only Windows can show" says what the tests that need one leave to Windows).
#define MAKE_DIRECTORY_LINK(target, link)                                      \
  do {                                                                         \
    std::error_code link_error;                                                \
    fs::create_directory_symlink((target), (link), link_error);                \
    ASSERT_FALSE(link_error) << "no directory link: " << link_error.message(); \
  } while (0)

TEST(PlatformRemoveTree, RemovesNestedTreesAndSingleFiles) {
  const fs::path tree = test_directory() / "1.0.0.4";
  write_file(tree / "a" / "b" / "c.txt", "c");
  write_file(tree / "a" / "d.txt", "d");
  write_file(tree / "e.txt", "e");
  fs::create_directories(tree / "empty");
  write_file(test_directory() / "single.txt", "s");
  EXPECT_TRUE(remove_tree_now(tree));
  EXPECT_TRUE(remove_tree_now(test_directory() / "single.txt"));
  EXPECT_TRUE(fs::is_empty(test_directory()));
}

#ifndef _WIN32
TEST(PlatformRemoveTree, NeverFollowsALinkInsideTheTree) {
  const fs::path outside = test_directory() / "outside";
  write_file(outside / "keep.txt", "precious");
  const fs::path tree = test_directory() / "1.0.0.4";
  write_file(tree / "own.txt", "x");
  MAKE_DIRECTORY_LINK(outside, tree / "link");
  remove_tree_now(tree);
  EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
  EXPECT_FALSE(fs::exists(tree / "own.txt"));
}

TEST(PlatformRemoveTree, RemovesALinkAsALink) {
  const fs::path outside = test_directory() / "outside";
  write_file(outside / "keep.txt", "precious");
  const fs::path version = test_directory() / "1.0.0.4";
  MAKE_DIRECTORY_LINK(outside, version);
  EXPECT_TRUE(remove_tree_now(version));
  std::error_code error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(version, error))) << "link stays";
  EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
}
#endif

#ifdef _WIN32
// Under Wine, |path| through the drive that holds the whole Unix file
// system: another drive letter for the same directory, as a substituted or
// mapped drive gives on Windows.  Empty elsewhere.
fs::path wine_unix_drive_spelling(const fs::path& path) {
  typedef char*(CDECL * UnixFileName)(const wchar_t*);
  const auto unix_file_name = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void (*)()>(GetProcAddress(
          GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* unix_name = unix_file_name ? unix_file_name(path.c_str()) : nullptr;
  if (!unix_name)
    return fs::path();
  std::string text = unix_name;
  HeapFree(GetProcessHeap(), 0, unix_name);
  std::replace(text.begin(), text.end(), '/', '\\');
  return fs::u8path("Z:" + text);
}
#endif

TEST(PlatformLockDirectory, LetsOneProcessAtATimeHaveADirectory) {
  fs::create_directories(test_directory() / "install");
  fs::create_directories(test_directory() / "other");
  const fs::path install = test_directory() / "install";
  std::atomic<int> held{-1};
  std::atomic<bool> release{false};
  // A lock is the process's, so another holder is a thread here: a named
  // mutex is its thread's, and a flock is its descriptor's.
  std::thread holder([&] {
    held = platform_lock_directory(install.u8string(), 0) == kLockTaken;
    while (!release)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (held < 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (held != 1) {
    // Joined first: a test that returned with its holder still running
    // would end the whole test run.
    release = true;
    holder.join();
    FAIL() << "the holder could not lock " << install;
  }

  // Every way of reaching the directory shares its lock.
  std::vector<fs::path> spellings = {
      install, install / ".", test_directory() / "other" / ".." / "install"};
#ifdef _WIN32
  std::wstring upper = install.wstring();
  CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
  spellings.push_back(upper);
  const fs::path other_drive = wine_unix_drive_spelling(install);
  std::error_code drive_error;
  if (fs::is_directory(other_drive, drive_error) &&
      other_drive.root_name() != install.root_name())
    spellings.push_back(other_drive);
#endif
  std::error_code link_error;
  fs::create_directory_symlink(install, test_directory() / "link", link_error);
  if (!link_error)
    spellings.push_back(test_directory() / "link");
  for (const fs::path& spelling : spellings)
    EXPECT_EQ(platform_lock_directory(spelling.u8string(), 0), kLockBusy)
        << spelling;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform_lock_directory(install.u8string(), 300), kLockBusy);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(250))
      << "gave up without waiting";
  EXPECT_EQ(platform_lock_directory((test_directory() / "other").u8string(), 0),
            kLockTaken);
  release = true;
  holder.join();
#ifdef _WIN32
  // The holder ended without letting go, as a killed run does: the next
  // one gets the lock.  (A descriptor's flock outlives its thread.)
  EXPECT_EQ(platform_lock_directory(install.u8string(), 0), kLockTaken);
#endif
}

#ifndef _WIN32
// Not the same as a directory kept by another run: nobody holds these, and
// waiting would not help.  (On Windows the lock is a name, which any text
// can have.)
TEST(PlatformLockDirectory, ADirectoryThatCannotBeLockedIsAnErrorNotBusy) {
  write_file(test_directory() / "file", "x");
  for (const fs::path& dir :
       {test_directory() / "missing", test_directory() / "file"})
    EXPECT_EQ(platform_lock_directory(dir.u8string(), 300), kLockFailed) << dir;
}
#endif

// Opens |path| as the log file, emptied, and writes |line| to it.
bool log_to(const fs::path& path, const std::string& line) {
  std::fstream stream;
  uint64_t size = 0;
  if (!platform_open_log_file(path, 0, &stream, &size))
    return false;
  stream << line << std::endl;
  return true;
}

TEST(PlatformOpenLogFile, EmptiesAPlainFileOrAddsToItWithoutOverwriting) {
  const fs::path log = test_directory() / "kivo.log";
  ASSERT_TRUE(log_to(log, "earlier run"));
  const uint64_t earlier = fs::file_size(log);
  std::fstream first;
  uint64_t size = 0;
  ASSERT_TRUE(platform_open_log_file(log, 0, &first, &size));
  EXPECT_EQ(size, earlier);
  first << "first 1" << std::endl;
  // A second writer, as a run that could not wait any longer: its lines
  // and the first one's all stay whole.
  std::fstream second;
  ASSERT_TRUE(platform_open_log_file(log, UINT64_MAX, &second, &size));
  second << "second 1" << std::endl;
  first << "first 2" << std::endl;
  first.close();
  second.close();
  std::string text = read_file(log);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  EXPECT_EQ(text, "first 1\nsecond 1\nfirst 2\n");
}

TEST(PlatformOpenLogFile, NeverOpensThroughALinkOrAnythingButAPlainFile) {
  const fs::path target = test_directory() / "precious.txt";
  write_file(target, "precious");
  struct LinkCase {
    const char* name;
    bool (*make)(const fs::path& to, const fs::path& at);
  };
  const LinkCase cases[] = {
#ifndef _WIN32  // Wine makes no symbolic links.
      {"symbolic link",
       [](const fs::path& to, const fs::path& at) {
         std::error_code error;
         fs::create_symlink(to, at, error);
         return !error;
       }},
      {"dangling link",
       [](const fs::path& to, const fs::path& at) {
         std::error_code error;
         fs::create_symlink(to.parent_path() / "new.txt", at, error);
         return !error;
       }},
      {"pipe",
       [](const fs::path&, const fs::path& at) {
         return mkfifo(at.c_str(), 0644) == 0;
       }},
#endif
      {"hard link",
       [](const fs::path& to, const fs::path& at) {
         std::error_code error;
         fs::create_hard_link(to, at, error);
         return !error;
       }},
      {"directory",
       [](const fs::path&, const fs::path& at) {
         return fs::create_directory(at);
       }},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = test_directory() / c.name / "kivo.log";
    fs::create_directories(log.parent_path());
    ASSERT_TRUE(c.make(target, log)) << "cannot make it";
    EXPECT_FALSE(log_to(log, "written"));
    EXPECT_EQ(read_file(target), "precious");
    std::error_code error;
    EXPECT_FALSE(fs::exists(test_directory() / "new.txt", error));
  }
}

TEST(PlatformReadFile, ReadsOnlyARegularFileUpToTheLimit) {
  const fs::path dir = test_directory();
  write_file(dir / "small", "abc");
  write_file(dir / "at limit", std::string(10, 'x'));
  write_file(dir / "past limit", std::string(11, 'x'));
  write_file(dir / "empty", "");
  fs::create_directories(dir / "directory");
  const struct {
    fs::path path;
    ReadHow how;
    FileRead read;
    const char* text;
  } cases[] = {
      {dir / "small", kReadPatiently, kFileRead, "abc"},
      {dir / "small", kReadOnceNoLink, kFileRead, "abc"},
      {dir / "at limit", kReadOnce, kFileRead, "xxxxxxxxxx"},
      {dir / "past limit", kReadPatiently, kFileUnreadable, ""},
      {dir / "empty", kReadOnceNoLink, kFileRead, ""},
      {dir / "directory", kReadPatiently, kFileUnreadable, ""},
      {dir / "directory", kReadOnceNoLink, kFileUnreadable, ""},
      {dir / "missing", kReadPatiently, kFileMissing, ""},
      {dir / "missing", kReadOnceNoLink, kFileMissing, ""},
#ifndef _WIN32
      // Neither may block nor run on: no writer, no end.
      {dir / "fifo", kReadPatiently, kFileUnreadable, ""},
      {"/dev/zero", kReadPatiently, kFileUnreadable, ""},
      // What Wine shows of a Unix link is the file it leads to.
      {dir / "link", kReadOnce, kFileRead, "abc"},
      {dir / "link", kReadOnceNoLink, kFileUnreadable, ""},
      {dir / "dangling", kReadOnceNoLink, kFileUnreadable, ""},
#endif
  };
#ifndef _WIN32
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "small", dir / "link");
  fs::create_symlink(dir / "none", dir / "dangling");
#endif
  for (const auto& c : cases) {
    std::string text = "untouched";
    EXPECT_EQ(platform_read_file(c.path.u8string(), 10, c.how, &text), c.read)
        << c.path << " how " << c.how;
    EXPECT_EQ(text, c.read == kFileRead ? c.text : "untouched") << c.path;
  }
}

TEST(PlatformChangeDirectory, EntersADirectoryAndTellsTheOneBefore) {
  const fs::path saved = fs::current_path();
  const fs::path a = test_directory() / "a";
  const fs::path b = test_directory() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::current_path(a);
  std::string previous = "untouched";
  EXPECT_FALSE(platform_change_directory((test_directory() / "none").u8string(),
                                         &previous));
  EXPECT_EQ(previous, "untouched");
  EXPECT_TRUE(platform_change_directory(b.u8string(), &previous));
  EXPECT_TRUE(platform_same_entry(fs::u8path(previous), a));
  EXPECT_TRUE(platform_same_entry(fs::current_path(), b));
#ifndef _WIN32
  // A working directory that was removed cannot be told.
  fs::remove(b);
  EXPECT_TRUE(platform_change_directory(a.u8string(), &previous));
  EXPECT_EQ(previous, "");
#endif
  fs::current_path(saved);
}

TEST(PlatformSameEntry, ComparesWhatIsOnDisk) {
  write_file(test_directory() / "a" / "f", "x");
  write_file(test_directory() / "b" / "f", "x");
  const fs::path a = test_directory() / "a";
  EXPECT_TRUE(platform_same_entry(a, test_directory() / "." / "a"));
  EXPECT_FALSE(platform_same_entry(a, test_directory() / "b"));
  EXPECT_FALSE(platform_same_entry(a, test_directory() / "none"));
  EXPECT_FALSE(platform_same_entry(test_directory() / "none",
                                   test_directory() / "none"));
#ifndef _WIN32
  MAKE_DIRECTORY_LINK(a, test_directory() / "link");
  EXPECT_TRUE(platform_same_entry(a, test_directory() / "link"));
#endif
}

// Past MAX_PATH a path resolves as a short one does, whether it is there or
// not yet: Wine's own final-path call stops at MAX_PATH.
TEST(PlatformResolvePath, ResolvesPathsPastMaxPath) {
  fs::path deep = test_directory();
  while (deep.native().size() < 300)
    deep /= std::string(50, 'x');
  write_file(deep / "1.0.0.5" / "app.exe", "x");
  fs::path resolved;
  ASSERT_TRUE(platform_resolve_path(deep / "." / "1.0.0.5", &resolved));
  EXPECT_TRUE(platform_same_entry(resolved, deep / "1.0.0.5"));
  EXPECT_EQ(resolved.filename(), fs::path("1.0.0.5"));
  ASSERT_TRUE(platform_resolve_path(deep / "1.0.0.6", &resolved));
  EXPECT_EQ(resolved.filename(), fs::path("1.0.0.6"));
  EXPECT_TRUE(platform_same_entry(resolved.parent_path(), deep));
}

TEST(PlatformFileType, TellsFilesFromDirectoriesLinksFollowed) {
  const fs::path dir = test_directory();
  write_file(dir / "d" / "f", "x");
  // Past MAX_PATH, which the runtime's own status calls do not reach on a
  // Windows without the long-path setting.
  fs::path deep = dir;
  while (deep.native().size() < 300)
    deep /= std::string(50, 'x');
  write_file(deep / "f", "x");
#ifndef _WIN32
  // Links and a pipe natively only: Wine makes no links.
  fs::create_symlink(dir / "d" / "f", dir / "file-link");
  fs::create_directory_symlink(dir / "d", dir / "dir-link");
  fs::create_symlink(dir / "none", dir / "dangling");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
#endif
  const struct {
    fs::path path;
    FileType type;
  } cases[] = {
      {dir / "d", kFileTypeDirectory},
      {dir / "d" / "f", kFileTypeFile},
      {dir / "none", kFileTypeNone},
      {fs::path(), kFileTypeNone},
      {deep, kFileTypeDirectory},
      {deep / "f", kFileTypeFile},
#ifndef _WIN32
      {dir / "file-link", kFileTypeFile},
      {dir / "dir-link", kFileTypeDirectory},
      {dir / "dangling", kFileTypeNone},
      {dir / "fifo", kFileTypeOther},
#endif
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform_file_type(c.path), c.type) << c.path;
}

TEST(PlatformExecutablePath, NamesTheRunningProgram) {
  std::string path;
  ASSERT_TRUE(platform_executable_path(&path));
  EXPECT_EQ(fs::u8path(path).filename().u8string().rfind("kivo_unittests", 0),
            0U);
  EXPECT_TRUE(fs::is_regular_file(fs::u8path(path)));
}

#ifndef _WIN32
TEST(PlatformHardenProcess, IgnoresSigpipeButTheStartedProgramDoesNot) {
  platform_harden_process();
  struct sigaction action = {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
  // The started program writes down the signals it ignores.
  const fs::path program = test_directory() / "report";
  const fs::path report = test_directory() / "report.out";
  write_file(program,
             "#!/bin/sh\ngrep SigIgn /proc/self/status >\"$0.tmp\"\n"
             "mv \"$0.tmp\" \"$0.out\"\n");
  fs::permissions(program, fs::perms::owner_all);
  int error = 0;
  ASSERT_TRUE(platform_open(program.u8string(), "", "", &error)) << error;
  for (int i = 0; i < 500 && !fs::exists(report); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  signal(SIGPIPE, SIG_DFL);
  const std::string line = read_file(report);
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0U) << line;
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << line;
}
#endif

#ifndef _WIN32
TEST(PlatformOpen, StartsTheProgramInTheDirectoryGiven) {
  const fs::path program = test_directory() / "where";
  const fs::path report = test_directory() / "where.out";
  write_file(program, "#!/bin/sh\npwd >\"$0.tmp\"\nmv \"$0.tmp\" \"$0.out\"\n");
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directories(test_directory() / "work");
  int error = 0;
  ASSERT_TRUE(platform_open(program.u8string(), "",
                            (test_directory() / "work").u8string(), &error))
      << error;
  for (int i = 0; i < 500 && !fs::exists(report); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(report), (test_directory() / "work").string() + "\n");
}
#endif

#ifdef _WIN32
bool is_read_only(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// A stale version with read-only files, one of them a library, and, when
// |second_link|, a second name for one of its files.  The read-only file at
// the top is reached before anything in a subdirectory, where the cases put
// what is in use.
struct WindowsTree {
  fs::path root;
  std::vector<fs::path> files;
  std::vector<fs::path> read_only;
};

WindowsTree make_windows_tree(bool second_link) {
  WindowsTree tree;
  tree.root = test_directory() / "1.0.0.4";
  std::string executable;
  platform_executable_path(&executable);
  fs::create_directories(tree.root / "bin");
  const fs::path library = tree.root / "bin" / "lib.dll";
  fs::copy_file(fs::u8path(executable).parent_path() / "kivo_planted.dll",
                library);
  write_file(tree.root / "a" / "b" / "deep.txt", "d");
  write_file(tree.root / "top.txt", "t");
  write_file(tree.root / "read-only.txt", "r");
  tree.read_only = {library, tree.root / "read-only.txt"};
  tree.files = {library, tree.root / "a" / "b" / "deep.txt",
                tree.root / "top.txt", tree.root / "read-only.txt"};
  if (second_link) {
    const fs::path link = tree.root / "a" / "top-again.txt";
    CreateHardLinkW(link.c_str(), (tree.root / "top.txt").c_str(), nullptr);
    tree.files.push_back(link);
  }
  for (const fs::path& path : tree.read_only)
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
  return tree;
}

// How a stale version is in use: something holds one of its entries.
enum Use { kNoUse, kHeldOpen, kLibraryLoaded, kDirectoryHeld };

struct RemoveCase {
  const char* name;
  bool second_link;  // a file of the tree has a second name in it
  Use use;
};

TEST(PlatformRemoveTree, AllOrNothingWithReadOnlyFilesAndSecondLinks) {
  const RemoveCase cases[] = {
      {"free", false, kNoUse},
      {"free, second link", true, kNoUse},
      {"file held open", false, kHeldOpen},
      {"file held open, second link", true, kHeldOpen},
      {"read-only library loaded", false, kLibraryLoaded},
      {"read-only library loaded, second link", true, kLibraryLoaded},
      {"directory held open", false, kDirectoryHeld},
  };
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowsTree tree = make_windows_tree(c.second_link);
    HANDLE held = INVALID_HANDLE_VALUE;
    HMODULE library = nullptr;
    if (c.use == kHeldOpen || c.use == kDirectoryHeld)
      held =
          CreateFileW((c.use == kHeldOpen ? tree.root / "a" / "b" / "deep.txt"
                                          : tree.root / "a")
                          .c_str(),
                      GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (c.use == kLibraryLoaded)
      library = LoadLibraryW((tree.root / "bin" / "lib.dll").c_str());
    ASSERT_EQ(c.use == kHeldOpen || c.use == kDirectoryHeld,
              held != INVALID_HANDLE_VALUE);
    ASSERT_EQ(c.use == kLibraryLoaded, library != nullptr);

    TreeRefusal refusal;
    const bool removed =
        platform_remove_tree(tree.root, fs::path(), nullptr, &refusal);
    // Proved in use by the open itself, before anything was marked: a
    // kill at any moment leaves such a tree whole.
    if (c.use != kNoUse) {
      EXPECT_EQ(refusal.reason, "in use, error 32") << refusal.entry;
    }
    if (held != INVALID_HANDLE_VALUE)
      CloseHandle(held);
    if (library)
      FreeLibrary(library);
    if (c.use == kNoUse) {
      EXPECT_TRUE(removed);
      EXPECT_FALSE(fs::exists(tree.root));
      continue;
    }
    EXPECT_FALSE(removed);
    for (const fs::path& file : tree.files)
      EXPECT_TRUE(fs::exists(file)) << file << " went";
    for (const fs::path& file : tree.read_only)
      EXPECT_TRUE(is_read_only(file)) << file << " lost its attribute";
    // Once free, it goes.
    EXPECT_TRUE(remove_tree_now(tree.root));
    EXPECT_FALSE(fs::exists(tree.root));
  }
}

TEST(PlatformHardenProcess,
     LibrariesAreNoLongerFoundInTheWorkingDirectoryOrPath) {
  std::string executable;
  ASSERT_TRUE(platform_executable_path(&executable));
  const fs::path built =
      fs::u8path(executable).parent_path() / "kivo_planted.dll";
  const fs::path planted = test_directory() / "kivo_planted.dll";
  std::error_code error;
  fs::copy_file(built, planted, error);
  ASSERT_FALSE(error) << error.message();
  const fs::path previous = fs::current_path();
  fs::current_path(test_directory());
  const std::string path = "PATH=" + test_directory().string() + ";" +
                           (getenv("PATH") ? getenv("PATH") : "");
  _putenv(path.c_str());

  platform_harden_process();
  const HMODULE loaded = LoadLibraryW(L"kivo_planted.dll");
  fs::current_path(previous);
  EXPECT_EQ(loaded, nullptr) << "a planted library was loaded";
  if (loaded)
    FreeLibrary(loaded);
}
#endif

}  // namespace
