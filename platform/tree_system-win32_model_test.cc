// SPDX-License-Identifier: Apache-2.0
// The Windows seam run over a model of the NT calls it makes, for what Wine
// does not show: the sharing its holds ask for, links opened as themselves,
// reparse tags, which attributes it sets, POSIX deletion and its fallback,
// file indexes of all ones, an empty directory listed as "no such file".
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/tree_removal.h"
#include "platform/tree_system-win32.h"
#include "testing/simulated_nt-win32.h"

namespace {

const wchar_t kModelInstall[] = L"C:\\i";
const wchar_t kVersion[] = L"C:\\i\\1.0.0.4";
const wchar_t kProgram[] = L"C:\\i\\1.0.0.5\\app.exe";

// A model of the system |system| holding the typical install: the stale
// version with one file, the configured one with its program, and an
// outside directory with a file.
void make_install(NtModel* model, const NtSystem& system) {
  nt_model_reset(model, system);
  nt_add(model, kModelInstall, true);
  nt_add(model, L"C:\\i\\1.0.0.5", true);
  nt_add(model, kProgram, false);
  nt_add(model, kVersion, true);
  nt_add(model, L"C:\\i\\1.0.0.4\\first", false);
  nt_add(model, L"C:\\out", true);
  nt_add(model, L"C:\\out\\keep", false);
}

std::wstring in_version(const wchar_t* name) {
  return std::wstring(kVersion) + L"\\" + name;
}

struct Removed {
  bool removed;
  TreeKept kept;
  std::string reason() const {
    return removed ? "removed" : tree_kept_reason(kept);
  }
};

// Removes the stale version through the seam over |model|, with the
// program guarded as the product guards it, and |last_check| asked.
Removed remove_version(NtModel* model, WindowsTreeState* state,
                       const LastCheck* last_check = nullptr) {
  static WindowsFileCalls calls;
  calls = nt_model_calls();
  calls.is_wine = model->system.wine;
  if (!state->calls)
    *state = {&calls, false};
  TreeGuard guard;
  guard.last_check = last_check;
  const HANDLE program = calls.create_file(
      kProgram, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  int error = 0;
  EXPECT_TRUE(windows_file_identity(calls, program, &guard.program, &error));
  guard.has_program = !(guard.program == EntryIdentity{0, 0});
  calls.nt_close(program);
  Removed r{false, TreeKept()};
  r.removed = remove_tree_held(windows_tree_system_over(state), kModelInstall,
                               L"1.0.0.4", L'\\', guard, &r.kept);
  for (const auto& open : model->opens)
    EXPECT_FALSE(open.second.ours) << "handles left open";
  for (const std::string& broken : model->broken)
    ADD_FAILURE() << broken;
  return r;
}

Removed remove_version(NtModel* model) {
  WindowsTreeState state = {nullptr, false};
  return remove_version(model, &state);
}

// What another process can do while everything is held and nothing is
// marked yet: asked as the removal's last check.
struct Probe {
  NtModel* model;
  std::wstring path;
  ACCESS_MASK access;
  LONG status;
};

bool probe(void* context) {
  auto* p = static_cast<Probe*>(context);
  p->status =
      nt_other_open(p->model, p->path, p->access,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  nt_close_others(p->model);
  return true;
}

TEST(TreeSystemWin32Model, HeldEntriesKeepOthersOut) {
  // Nobody reads or runs a held file, nor lists, enters or renames a held
  // directory, until it is gone.
  const LONG kStatusSharingViolation = static_cast<LONG>(0xC0000043);
  struct {
    const wchar_t* entry;
    ACCESS_MASK access;
  } const cases[] = {
      {L"first", FILE_READ_DATA},  {L"first", FILE_EXECUTE},
      {L"d", FILE_LIST_DIRECTORY}, {L"d", DELETE},
      {L"d\\f", FILE_READ_DATA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.access));
    NtModel model;
    make_install(&model, NtSystem());
    nt_add(&model, in_version(L"d"), true);
    nt_add(&model, in_version(L"d\\f"), false);
    Probe p = {&model, in_version(c.entry), c.access, 0};
    const LastCheck check = {probe, &p};
    WindowsTreeState state = {nullptr, false};
    const Removed r = remove_version(&model, &state, &check);
    EXPECT_EQ(p.status, kStatusSharingViolation);
    EXPECT_TRUE(r.removed) << r.reason();
  }
}

TEST(TreeSystemWin32Model, ReparsePointsAreLinksOnlyWhenNameSurrogates) {
  // A junction or symbolic link goes as itself, what it leads to stays; a
  // cloud file's placeholder, file or directory, is an ordinary entry.
  struct {
    const char* name;
    const wchar_t* entry;
    bool directory;
    ULONG tag;
    const wchar_t* target;
  } const cases[] = {
      {"junction", L"j", true, kNtTagMountPoint, L"C:\\out"},
      {"file link", L"l", false, kNtTagSymbolicLink, L"C:\\out\\keep"},
      {"placeholder directory", L"p", true, kNtTagCloud, L""},
      {"placeholder file", L"q", false, kNtTagCloud, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NtModel model;
    make_install(&model, NtSystem());
    nt_add_reparse(&model, in_version(c.entry), c.directory, c.tag, c.target);
    if (c.directory && c.tag == kNtTagCloud)
      nt_add(&model, in_version(c.entry) + L"\\inside", false);
    const Removed r = remove_version(&model);
    EXPECT_TRUE(r.removed) << r.reason();
    EXPECT_EQ(nt_find(model, kVersion), -1);
    EXPECT_NE(nt_find(model, L"C:\\out\\keep"), -1);
  }
}

TEST(TreeSystemWin32Model, AReadOnlyFileIsClearedOfWhatCanBeSet) {
  // A compressed read-only file: only the attributes that can be set are
  // given back to the system, which refuses the others.
  for (const ULONG more :
       {0ul, static_cast<ULONG>(FILE_ATTRIBUTE_COMPRESSED)}) {
    SCOPED_TRACE(more);
    NtModel model;
    make_install(&model, NtSystem());
    const int file = nt_add(&model, in_version(L"r"), false);
    model.nodes[file].attributes |= FILE_ATTRIBUTE_READONLY | more;
    const Removed r = remove_version(&model);
    EXPECT_TRUE(r.removed) << r.reason();
  }
}

TEST(TreeSystemWin32Model, OnlyWineLimitsTheHandlesHeld) {
  // Windows gives a process millions of handles; Wine's server far fewer
  // for a whole prefix.
  for (const bool wine : {false, true}) {
    SCOPED_TRACE(wine ? "wine" : "windows");
    NtSystem system;
    system.wine = wine;
    NtModel model;
    make_install(&model, system);
    for (int i = 0; i < 18000; ++i)
      nt_add(&model, in_version(L"f") + std::to_wstring(i), false);
    const Removed r = remove_version(&model);
    EXPECT_EQ(r.removed, !wine) << r.reason();
    if (wine) {
      EXPECT_EQ(r.kept.because, kKeptTooLarge);
    }
  }
}

TEST(TreeSystemWin32Model, PosixDeletionWhereGivenOlderMarksWhereNot) {
  // A scanner holds a file of a directory open for its attributes: with
  // POSIX semantics its name goes with our handle and the directory can
  // go; without, the name stays until the scanner closes.  Where the
  // system refuses the POSIX mark, it is asked once in the run.
  struct {
    const char* name;
    bool posix;
    bool scanner;
    bool removed;
    int posix_asked;
  } const cases[] = {
      {"posix, scanner", true, true, true, 5},
      {"older windows", false, false, true, 1},
      {"older windows, scanner", false, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NtSystem system;
    system.posix_deletion = c.posix;
    NtModel model;
    make_install(&model, system);
    nt_add(&model, in_version(L"d"), true);
    nt_add(&model, in_version(L"d\\f"), false);
    nt_add(&model, in_version(L"g"), false);
    if (c.scanner) {
      ASSERT_EQ(
          nt_other_open(&model, in_version(L"d\\f"), FILE_READ_ATTRIBUTES, 0),
          0);
    }
    WindowsTreeState state = {nullptr, false};
    const Removed r = remove_version(&model, &state);
    EXPECT_EQ(r.removed, c.removed) << r.reason();
    if (!c.removed) {
      EXPECT_EQ(r.kept.because, kKeptPartlyRemoved) << r.reason();
    }
    EXPECT_EQ(model.disposition_ex_calls, c.posix_asked);
    nt_close_others(&model);
  }
}

TEST(TreeSystemWin32Model, AMarkTheSystemRefusesTakesEveryMarkBack) {
  // The second file is mapped by another process, which only its mark
  // tells: the first file's mark is taken back, with POSIX semantics and
  // without.
  for (const bool posix : {true, false}) {
    SCOPED_TRACE(posix ? "posix" : "older");
    NtSystem system;
    system.posix_deletion = posix;
    NtModel model;
    make_install(&model, system);
    const int mapped = nt_add(&model, in_version(L"z"), false);
    model.nodes[mapped].mapped = true;
    const Removed r = remove_version(&model);
    EXPECT_FALSE(r.removed);
    EXPECT_NE(nt_find(model, in_version(L"first")), -1);
    EXPECT_FALSE(
        model.nodes[nt_find(model, in_version(L"first"))].delete_pending);
  }
}

TEST(TreeSystemWin32Model, IndexesOfAllOnesAreNoIdentity) {
  // ReFS answers every 64-bit index with all ones: the program is known by
  // its 128-bit identity, the version's files are not it, and a further
  // name of it is.
  for (const bool program_name : {false, true}) {
    SCOPED_TRACE(program_name ? "a name of the program" : "files");
    NtSystem system;
    system.unique_indexes = false;
    NtModel model;
    make_install(&model, system);
    nt_add(&model, in_version(L"second"), false);
    if (program_name)
      nt_add_name(&model, in_version(L"z"), kProgram);
    const Removed r = remove_version(&model);
    EXPECT_EQ(r.removed, !program_name) << r.reason();
    if (program_name) {
      EXPECT_EQ(r.kept.because, kKeptProgram) << r.reason();
    }
  }
}

TEST(TreeSystemWin32Model, AnEmptyDirectoryListedAsNoSuchFileIsEmpty) {
  NtSystem system;
  system.empty_is_no_such_file = true;
  NtModel model;
  make_install(&model, system);
  nt_add(&model, in_version(L"empty"), true);
  const Removed r = remove_version(&model);
  EXPECT_TRUE(r.removed) << r.reason();
}

}  // namespace
