// SPDX-License-Identifier: Apache-2.0
// The simulated file system checked against the real one: small scenarios
// run through the Windows seam on real files and through the simulated
// seam, call by call.  Each call's outcome and error, and what remains
// afterwards, must agree, except where the system is known to differ from
// Windows, which the simulation follows.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform-win32.h"
#include "platform/tree_removal.h"
#include "platform/tree_system-win32.h"
#include "testing/simulated_tree.h"
#include "testing/test_directory.h"

namespace fs = std::filesystem;

namespace {

// How another process uses an entry of a scenario.
enum Use { kUnused, kOpen, kRunning, kLoaded, kMapped, kScanned };

// One entry of a scenario, relative to the version: "a/" a directory,
// "name=other" a second name of the file other, anything else a file.
struct Planned {
  const char* path;
  bool read_only;
  Use use;
};

struct Scenario {
  const char* name;
  std::vector<Planned> entries;
  // After this call the install directory is renamed and a new one with the
  // same names made in its place; 0 for never.
  int rename_above_after;
  // Where the system running the test is known to differ from Windows,
  // which the simulation follows: then the two are not compared.
  const char* wine_differs;
};

// ---- A seam that records each call ---------------------------------------

struct Recorder {
  TreeSystem inner;
  std::vector<std::string> calls;
  std::function<void(int)> after_call;
};

Recorder* recorder(void* context) { return static_cast<Recorder*>(context); }

void record(Recorder* r, std::string call, bool ok, int error) {
  call += ok ? ": ok" : ": error " + std::to_string(error);
  r->calls.push_back(call);
  if (r->after_call)
    r->after_call(static_cast<int>(r->calls.size()));
}

std::string text_of(const SystemPath& name) {
  std::string text;
  for (const wchar_t c : name)
    text += static_cast<char>(c);
  return text;
}

const char* const kHowNames[] = {"above", "directory", "file", "attributes"};

bool rec_hold(void* context, SystemHandle dir, const SystemPath& name,
              HoldHow how, SystemHandle* handle, int* error) {
  Recorder* r = recorder(context);
  const bool ok =
      r->inner.hold(r->inner.context, dir, name, how, handle, error);
  record(r,
         std::string("hold ") + (dir ? text_of(name) : "install") + " as " +
             kHowNames[how],
         ok, ok ? 0 : *error);
  return ok;
}

// The listing in the order of its names, which is the simulation's: the
// engine holds in listing order, and Wine lists in the order of the Unix
// directory.
bool rec_list(void* context, SystemHandle dir, size_t at_most,
              std::vector<ListedEntry>* entries, int* error) {
  Recorder* r = recorder(context);
  const bool ok = r->inner.list(r->inner.context, dir, at_most, entries, error);
  std::sort(entries->begin(), entries->end(),
            [](const ListedEntry& a, const ListedEntry& b) {
              return a.name < b.name;
            });
  std::string names;
  for (const ListedEntry& entry : *entries)
    names += " " + text_of(entry.name);
  record(r, "list" + names, ok, ok ? 0 : *error);
  return ok;
}

bool rec_query(void* context, SystemHandle handle, uint32_t* attributes,
               EntryIdentity* identity, int* error) {
  Recorder* r = recorder(context);
  const bool ok =
      r->inner.query(r->inner.context, handle, attributes, identity, error);
  const uint32_t told =
      *attributes &
      (kAttributeReadOnly | kAttributeDirectory | kAttributeReparsePoint);
  record(r, "query " + std::to_string(ok ? told : 0), ok, ok ? 0 : *error);
  return ok;
}

bool rec_held_name(void* context, SystemHandle handle, SystemPath* name,
                   int* error) {
  Recorder* r = recorder(context);
  const bool ok = r->inner.held_name(r->inner.context, handle, name, error);
  record(r, "held name", ok, ok ? 0 : *error);
  return ok;
}

bool rec_set_attributes(void* context, SystemHandle handle, uint32_t attributes,
                        int* error) {
  Recorder* r = recorder(context);
  const bool ok =
      r->inner.set_attributes(r->inner.context, handle, attributes, error);
  record(r, "set attributes " + std::to_string(attributes & 1), ok,
         ok ? 0 : *error);
  return ok;
}

bool rec_set_delete_on_close(void* context, SystemHandle handle,
                             bool delete_on_close, int* error) {
  Recorder* r = recorder(context);
  const bool ok = r->inner.set_delete_on_close(r->inner.context, handle,
                                               delete_on_close, error);
  record(r, delete_on_close ? "mark" : "unmark", ok, ok ? 0 : *error);
  return ok;
}

void rec_close(void* context, SystemHandle handle) {
  Recorder* r = recorder(context);
  r->inner.close(r->inner.context, handle);
  record(r, "close", true, 0);
}

TreeSystem recording(Recorder* r) {
  return {r,
          rec_hold,
          rec_list,
          rec_query,
          r->inner.held_name ? rec_held_name : nullptr,
          rec_set_attributes,
          rec_set_delete_on_close,
          rec_close,
          r->inner.held_budget};
}

// What one side did: its calls, its answer and what remains, each path
// relative to the install directory it held ("held/...") or to the one now
// at its path ("path/...").
struct SideRun {
  std::vector<std::string> calls;
  bool removed;
  std::string reason;
  std::set<std::string> remains;
};

std::string second_name_of(const Planned& p, std::string* path) {
  const std::string text = p.path;
  const size_t equals = text.find('=');
  *path = text.substr(0, equals);
  return equals == std::string::npos ? std::string() : text.substr(equals + 1);
}

// ---- The real side -------------------------------------------------------

// What keeps entries in use for the length of a run.
struct Users {
  std::vector<HANDLE> handles;
  std::vector<HANDLE> processes;
  std::vector<HMODULE> libraries;
  std::vector<void*> views;
  ~Users() {
    for (HANDLE process : processes) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
    }
    for (void* view : views)
      UnmapViewOfFile(view);
    for (HMODULE library : libraries)
      FreeLibrary(library);
    for (HANDLE handle : handles)
      CloseHandle(handle);
  }
};

void use_real(const fs::path& path, Use use, Users* users) {
  if (use == kOpen || use == kScanned || use == kMapped) {
    const bool scan = use == kScanned;
    const HANDLE handle = CreateFileW(
        path.c_str(),
        scan ? FILE_READ_ATTRIBUTES : GENERIC_READ | GENERIC_WRITE,
        scan ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
        : use == kMapped
            ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
            : 0,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << path;
    if (use == kMapped) {
      // Mapped, and the file's handle closed: only the view holds it.
      const HANDLE mapping =
          CreateFileMappingW(handle, nullptr, PAGE_READWRITE, 0, 0, nullptr);
      ASSERT_NE(mapping, nullptr);
      users->views.push_back(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
      CloseHandle(mapping);
      CloseHandle(handle);
      return;
    }
    users->handles.push_back(handle);
  }
  if (use == kRunning) {
    // Started suspended: its image is mapped from the file, and it runs
    // nothing of ours.
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::wstring command = L"\"" + path.wstring() + L"\"";
    ASSERT_TRUE(CreateProcessW(path.c_str(), &command[0], nullptr, nullptr,
                               FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                               &startup, &process))
        << path;
    CloseHandle(process.hThread);
    users->processes.push_back(process.hProcess);
  }
  if (use == kLoaded) {
    const HMODULE library = LoadLibraryW(path.c_str());
    ASSERT_NE(library, nullptr) << path;
    users->libraries.push_back(library);
  }
}

void make_real_install(const fs::path& install) {
  write_file(install / "1.0.0.5" / "app", "app");
  write_file(install / "1.0.0.4" / "first", "first");
}

void make_real(const Scenario& s, const fs::path& install, Users* users) {
  make_real_install(install);
  const fs::path version = install / "1.0.0.4";
  std::string executable;
  platform_executable_path(&executable);
  const fs::path library =
      fs::u8path(executable).parent_path() / "kivo_planted.dll";
  for (const Planned& p : s.entries) {
    std::string path;
    const std::string other = second_name_of(p, &path);
    if (path.back() == '/')
      fs::create_directories(version / path);
    else if (!other.empty())
      ASSERT_TRUE(CreateHardLinkW((version / path).c_str(),
                                  (version / other).c_str(), nullptr));
    else if (p.use == kLoaded)
      fs::copy_file(library, version / path);
    else if (p.use == kRunning)
      fs::copy_file(fs::u8path(executable), version / path);
    else
      write_file(version / path, path);
  }
  for (const Planned& p : s.entries) {
    std::string path;
    second_name_of(p, &path);
    use_real(version / path, p.use, users);
    if (p.read_only)
      SetFileAttributesW((version / path).c_str(), FILE_ATTRIBUTE_READONLY);
  }
}

void list_below(const fs::path& dir, const std::string& prefix,
                std::set<std::string>* found) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(dir, error)) {
    std::string relative =
        entry.path().lexically_relative(dir).generic_string();
    found->insert(prefix + relative);
  }
}

// Clears what the run left read-only, so that the test directory goes.
void clear_read_only(const fs::path& dir) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(dir, error))
    SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
}

SideRun run_real(const Scenario& s) {
  const fs::path base = test_directory() / s.name;
  const fs::path install = base / "i";
  const fs::path moved = base / "moved";
  SideRun run;
  {
    Users users;
    make_real(s, install, &users);
    Recorder recorder{windows_tree_system(), {}, nullptr};
    if (s.rename_above_after)
      recorder.after_call = [&](int call) {
        if (call != s.rename_above_after)
          return;
        if (MoveFileW(install.c_str(), moved.c_str()))
          make_real_install(install);
      };
    TreeKept kept;
    const std::wstring full = install.wstring();
    run.removed = remove_tree_held(recording(&recorder), full, L"1.0.0.4",
                                   L'\\', TreeGuard(), &kept);
    run.reason = run.removed ? "removed" : tree_kept_reason(kept);
    run.calls = recorder.calls;
    // Listed while the users still hold their entries, as in the
    // simulation, where they never let go.
    const bool renamed = fs::exists(moved);
    list_below(renamed ? moved : install, "held/", &run.remains);
    if (renamed)
      list_below(install, "path/", &run.remains);
  }
  clear_read_only(base);
  return run;
}

// ---- The simulated side --------------------------------------------------

const char kTreeInstall[] = "/t/i";

SimUse sim_use(Use use) {
  switch (use) {
    case kUnused: return kSimUnused;
    case kOpen: return kSimOpenByOther;
    case kRunning: return kSimRunning;
    case kLoaded: return kSimRunning;
    case kMapped: return kSimMapped;
    case kScanned: return kSimScanned;
  }
  return kSimUnused;
}

void make_sim(const Scenario& s, SimTree* tree) {
  sim_add(tree, "/t", kSimDirectory);
  sim_add(tree, "/u", kSimDirectory);
  sim_add_typical_install(tree, kTreeInstall);
  sim_add_typical_install(tree, "/u/i");
  const std::string version = std::string(kTreeInstall) + "/1.0.0.4/";
  for (const Planned& p : s.entries) {
    std::string path;
    const std::string other = second_name_of(p, &path);
    if (path.back() == '/')
      path.pop_back();
    if (!other.empty()) {
      sim_add_name(tree, version + path, version + other);
      continue;
    }
    sim_add(tree, version + path,
            p.path[std::string(p.path).size() - 1] == '/' ? kSimDirectory
                                                          : kSimFile);
    sim_node(tree, version + path)->use = sim_use(p.use);
  }
  for (const Planned& p : s.entries) {
    std::string path;
    second_name_of(p, &path);
    if (path.back() == '/')
      path.pop_back();
    if (p.read_only)
      sim_node(tree, version + path)->read_only = true;
  }
}

void sim_below(const SimSnapshot& shot, const std::string& dir,
               const std::string& prefix, std::set<std::string>* found) {
  for (const auto& entry : shot)
    if (entry.first.compare(0, dir.size() + 1, dir + "/") == 0)
      found->insert(prefix + entry.first.substr(dir.size() + 1));
}

SideRun run_sim(const Scenario& s, bool wine, size_t budget) {
  SimTree tree;
  sim_reset(&tree);
  tree.wine = wine;
  tree.budget = budget;
  make_sim(s, &tree);
  if (s.rename_above_after) {
    SimFault rename =
        sim_fault_after(kFaultSwap, s.rename_above_after, kTreeInstall);
    rename.target = "/u/i";
    tree.faults.rows = {rename};
  }
  Recorder recorder{sim_tree_system(&tree), {}, nullptr};
  TreeKept kept;
  SideRun run;
  run.removed =
      remove_tree_held(recording(&recorder), sim_system_path(kTreeInstall),
                       sim_system_path("1.0.0.4"), '/', TreeGuard(), &kept);
  run.reason = run.removed ? "removed" : tree_kept_reason(kept);
  run.calls = recorder.calls;
  const SimSnapshot shot = sim_snapshot(tree);
  if (tree.swapped) {
    sim_below(shot, "/moved/0", "held/", &run.remains);
    sim_below(shot, "/u/i", "path/", &run.remains);
  } else {
    sim_below(shot, kTreeInstall, "held/", &run.remains);
  }
  return run;
}

// ---- The scenarios -------------------------------------------------------

// A link is not among them: Wine makes no link for a Windows program (its
// CreateSymbolicLinkW answers but makes none), and its Unix links are made
// from outside, by the end-to-end cases.

const Scenario kScenarios[] = {
    {"free", {{"a/", false, kUnused}, {"a/b", false, kUnused}}, 0, nullptr},
    {"held file", {{"a/", false, kUnused}, {"a/b", false, kOpen}}, 0, nullptr},
    {"running program", {{"app.exe", false, kRunning}}, 0, nullptr},
    {"loaded library", {{"lib.dll", false, kLoaded}}, 0, nullptr},
    {"read-only file", {{"r", true, kUnused}}, 0, nullptr},
    {"read-only directory",
     {{"d/", true, kUnused}, {"d/f", false, kUnused}},
     0,
     "Wine keeps no read-only attribute on a directory; Windows does, and "
     "deletes such a directory only once the attribute is cleared"},
    {"second name",
     {{"f", false, kUnused}, {"g=f", false, kUnused}},
     0,
     nullptr},
    {"mapped as data", {{"m", false, kMapped}}, 0, nullptr},
    {"scanner", {{"s", false, kScanned}}, 0, nullptr},
    {"non-empty directory",
     {{"a/", false, kUnused},
      {"a/b/", false, kUnused},
      {"a/b/c", false, kUnused}},
     0,
     nullptr},
    // After the version is held: the install directory moves away with it.
    {"rename above a held entry",
     {{"a/", false, kUnused}},
     6,
     "Wine renames a directory above held entries, and then cannot name what "
     "is held (the version stays, changed while held); Windows is expected to "
     "refuse "
     "the rename while entries below it are open (only Windows can show); "
     "the simulation renames it and the removal goes on through the held "
     "handles"},
    // Once the first file is marked: Wine deletes by name, and only while
    // the name still leads to what it held, and so does the simulation
    // under Wine: the version stays, moved, and nothing of it went.
    // Windows is expected to refuse the rename (only Windows can show).
    {"rename above a marked entry", {{"a/", false, kUnused}}, 16, nullptr},
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += "  " + line + "\n";
  return text;
}

std::string joined(const std::set<std::string>& names) {
  return joined(std::vector<std::string>(names.begin(), names.end()));
}

std::set<std::string> at_path(const std::set<std::string>& names) {
  std::set<std::string> found;
  for (const std::string& name : names)
    if (name.compare(0, 5, "path/") == 0)
      found.insert(name);
  return found;
}

TEST(TreeSystemWin32, AgreesWithTheSimulationCallByCall) {
  const TreeSystem real = windows_tree_system();
  const bool wine = real.held_name != nullptr;
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    const SideRun sim = run_sim(s, wine, real.held_budget);
    const SideRun actual = run_real(s);
    if (wine && s.wine_differs) {
      // Compared only where it matters most: what is at the install
      // directory's path afterwards, outside what the removal held.
      std::printf("%s: calls not compared under Wine (%s; it said %s)\n",
                  s.name, s.wine_differs, actual.reason.c_str());
      EXPECT_EQ(joined(at_path(actual.remains)), joined(at_path(sim.remains)));
      continue;
    }
    EXPECT_EQ(joined(actual.calls), joined(sim.calls));
    EXPECT_EQ(actual.reason, sim.reason);
    EXPECT_EQ(joined(actual.remains), joined(sim.remains));
  }
}

}  // namespace
