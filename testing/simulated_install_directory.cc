// SPDX-License-Identifier: Apache-2.0
#include "testing/simulated_install_directory.h"

#include <array>
#include <cctype>
#include <memory_resource>
#include <string_view>

namespace fs = std::filesystem;

// sim_install_reset creates this directory, so each simulation starts with it present and empty.
const char kSimInstallDir[] = "/install";

namespace {

// ---- Paths --------------------------------------------------------------

bool is_separator(char c) { return c == '/' || c == kPathSeparator; }

// A path's names, as views into it.  A lookup is asked for on nearly every
// call of a run, thousands of runs over: it copies no name, and keeps the
// list on its stack unless the path is unusually deep.
using NameList = std::pmr::vector<std::string_view>;

// Appends the names of |text| to |names|.
void add_names(std::string_view text, NameList* names) {
  // Runs of separators and leading or trailing ones give no empty names: "/a//b/" gives "a" and
  // "b".
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = begin;
    while (end < text.size() && !is_separator(text[end]))
      ++end;
    if (end > begin)
      names->push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

// Keys are absolute and '/'-separated: "/install/a" has parent "/install", and "/install", or a
// key with no slash at all, has "/".
std::string parent_of(const std::string& key) {
  const size_t slash = key.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : key.substr(0, slash);
}

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole key is the name.
std::string name_of(const std::string& key) {
  return key.substr(key.rfind('/') + 1);
}

// Joining under the root must not double the slash: "/" and "a" give "/a", not "//a".
std::string join(const std::string& key, const std::string& name) {
  return key == "/" ? "/" + name : key + "/" + name;
}

// Asked for every entry on every call: it builds no string.
bool is_within(const std::string& key, const std::string& tree) {
  // The prefix must end at a '/' boundary, so "/install2" is not within "/install", while
  // "/install" itself is.
  return key.compare(0, tree.size(), tree) == 0 &&
         (key.size() == tree.size() || key[tree.size()] == '/');
}

// Windows drops the trailing dots and blanks of a path's last name
// ("1.0.0.6." is 1.0.0.6), and one trailing dot of any other, but leaves
// "." and ".." what they are.
std::string_view windows_name(std::string_view name, bool last) {
  // "." and ".." are kept so that take_dots_by_name and the walk can still climb by them.
  if (name == "." || name == "..")
    return name;
  size_t end = name.size();
  if (!last && end > 0 && name[end - 1] == '.')
    --end;
  while (last && end > 0 && (name[end - 1] == '.' || name[end - 1] == ' '))
    --end;
  // A last name made only of dots and blanks, such as "...", would strip to nothing, so it is kept
  // whole.
  return end == 0 ? name : name.substr(0, end);
}

// ".." by name, before any link, as Windows takes it.
void take_dots_by_name(NameList* names) {
  // Compacts in place; a ".." at the top is dropped, so "a/../../b" leaves only "b".
  size_t kept = 0;
  for (const std::string_view name : *names) {
    if (name == "..") {
      if (kept > 0)
        --kept;
    } else if (name != ".") {
      (*names)[kept++] = name;
    }
  }
  names->resize(kept);
}

enum Lookup { kFound, kMissing, kNowhere };

Lookup lookup(const SimInstall& sim, const std::string& text, bool follow_last,
              std::string* key, int depth = 0);

// The entry |key| leads to once its links are followed.
Lookup follow(const SimInstall& sim, const std::string& key, std::string* out,
              int depth) {
  // Only the key itself is checked here; a link's target is walked again by lookup, so a link to a
  // link is followed too.
  const auto found = sim.entries.find(key);
  if (found == sim.entries.end())
    return kNowhere;
  if (found->second.kind != kSimEntryLink) {
    *out = key;
    return kFound;
  }
  // Past depth 8 the chain is given up as leading nowhere, which also ends a loop such as a link
  // to itself.
  if (depth > 8)
    return kNowhere;
  // A relative target starts from the working directory, not from the directory that holds the
  // link.
  return lookup(sim, found->second.target, true, out, depth + 1);
}

// Where |text| leads: kFound with the entry's own path; kMissing with the
// path an entry would be created under; kNowhere when its parent is not
// there.  A relative path starts in the working directory.  |key| is
// written as the names are walked: it is never |text|.
Lookup lookup(const SimInstall& sim, const std::string& text, bool follow_last,
              std::string* key, int depth) {
  // Room for 32 names before the list goes to the heap.
  std::array<std::byte, 32 * sizeof(std::string_view)> room;
  // Past the 32 names the resource takes more from the default heap, and frees nothing until the
  // function returns.
  std::pmr::monotonic_buffer_resource on_stack(room.data(), room.size());
  NameList names(&on_stack);
  // Reserving at once puts the whole array in the stack room, so growth does not use it up on
  // smaller arrays that are then dropped.
  names.reserve(room.size() / sizeof(std::string_view));
  // An empty text has only the working directory's names, so it resolves to the working directory.
  if (text.empty() || !is_separator(text[0]))
    add_names(sim.working_directory, &names);
  add_names(text, &names);
  // Dots are taken by name before any trimming; a middle "..." trims to ".." only afterwards, so
  // the walk below still climbs by it.
  if (sim.windows_names) {
    take_dots_by_name(&names);
    for (size_t i = 0; i < names.size(); ++i)
      names[i] = windows_name(names[i], i + 1 == names.size());
  }
  // |at| grows by each name in place, and is the key looked up: the
  // caller's own string, whose room a caller that asks again reuses.
  std::string& at = *key;
  // The caller's earlier contents of |key| are overwritten; a walk with no names ends at "/".
  at = "/";
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    if (names[i] == ".")
      continue;
    // Here ".." climbs from the entry reached so far, which after a link is the link's target, not
    // the link's own parent.
    if (names[i] == "..") {
      at = parent_of(at);
      continue;
    }
    if (at.size() > 1)
      at += '/';
    at.append(names[i]);
    const auto found = sim.entries.find(at);
    // A missing last name gives kMissing with |at| naming where it would go; a missing name before
    // it gives kNowhere.
    if (found == sim.entries.end())
      return last ? kMissing : kNowhere;
    // With follow_last off, a link as the last name is reported as itself; removal and the aside
    // checks act on the link, not its target.
    if (last && !follow_last)
      return kFound;
    SimEntryKind kind = found->second.kind;
    // A followed link replaces |at| with the key it reaches, so a kFound key never names a link
    // when links are followed.
    if (kind == kSimEntryLink) {
      std::string reached;
      if (follow(sim, at, &reached, depth) != kFound)
        return kNowhere;
      kind = sim.entries.at(reached).kind;
      at = reached;
    }
    // Each name before the last must reach a directory; a file or a broken chain there leads
    // nowhere.
    if (!last && kind != kSimEntryDirectory)
      return kNowhere;
  }
  return kFound;
}

// generic_string gives '/' separators, which the walk and the keys use.
std::string text_of(const fs::path& path) { return path.generic_string(); }

// ---- The state ------------------------------------------------------------

std::vector<std::string> tree_of(const SimInstall& sim,
                                 const std::string& root) {
  // Keys sharing the prefix sort together, so the scan stops at the first one without it;
  // is_within then drops siblings such as "/install2". The root itself is listed too, in key
  // order.
  std::vector<std::string> keys;
  for (auto it = sim.entries.lower_bound(root);
       it != sim.entries.end() &&
       it->first.compare(0, root.size(), root) == 0;
       ++it)
    if (is_within(it->first, root))
      keys.push_back(it->first);
  return keys;
}

// An empty |held| means no tree is held.
bool held(const SimInstall& sim, const std::string& key) {
  return !sim.held.empty() && is_within(key, sim.held);
}

// The keys are listed before any is erased; a missing root erases nothing but still counts as a
// change.
void erase_tree(SimInstall* sim, const std::string& root) {
  ++sim->changes;
  for (const std::string& key : tree_of(*sim, root))
    sim->entries.erase(key);
}

// Each key keeps its tail: moving "/a" to "/z" takes "/a/b" to "/z/b". Entries are copied with
// their ids, so identity survives a move.
void move_tree(SimInstall* sim, const std::string& from,
               const std::string& to) {
  ++sim->changes;
  for (const std::string& key : tree_of(*sim, from)) {
    sim->entries[to + key.substr(from.size())] = sim->entries[key];
    sim->entries.erase(key);
  }
}

// Replacing an existing key clears its content and target and gives it a new id; reset does not
// rewind next_id, so ids differ across resets too.
SimEntry* add_entry(SimInstall* sim, const std::string& key,
                    SimEntryKind kind) {
  ++sim->changes;
  SimEntry& entry = sim->entries[key];
  entry = SimEntry();
  entry.kind = kind;
  entry.id = sim->next_id++;
  return &entry;
}

// Each call of the run: the test hears it first, and a dead run makes none.
SimInstall* enter(void* context, const char* name, const std::string& path,
                  const std::string& other = std::string()) {
  // A killed run throws before counting; the hook runs before the call acts, so a hook that kills
  // the run stops the call there.
  auto* sim = static_cast<SimInstall*>(context);
  if (sim->killed)
    throw SimRunKilled();
  ++sim->calls;
  if (sim->on_call)
    sim->on_call({name, path, other});
  return sim;
}

// ---- The seam -------------------------------------------------------------

FileType sim_file_type(void* context, const fs::path& path) {
  const std::string text = text_of(path);
  SimInstall* sim = enter(context, "file_type", text);
  std::string key;
  if (lookup(*sim, text, true, &key) != kFound)
    return kFileTypeNone;
  // The root has no entry in the map, so a found key absent from it, such as "/", is reported as a
  // directory.
  return sim->entries.count(key) == 0 ||
                 sim->entries.at(key).kind == kSimEntryDirectory
             ? kFileTypeDirectory
             : kFileTypeFile;
}

std::vector<fs::path> sim_directory_entries(void* context,
                                            const fs::path& dir) {
  const std::string text = text_of(dir);
  SimInstall* sim = enter(context, "directory_entries", text);
  std::vector<fs::path> entries;
  std::string key;
  if (lookup(*sim, text, true, &key) != kFound)
    return entries;
  // Only direct children are listed, and their paths are built on |dir| as given, not on the
  // resolved key.
  for (const std::string& below : tree_of(*sim, key))
    if (below != key && parent_of(below) == key)
      entries.push_back(dir / fs::u8path(name_of(below)));
  return entries;
}

int identity(const SimInstall& sim, const std::string& path) {
  std::string key;
  if (lookup(sim, path, true, &key) != kFound)
    return 0;
  // 0 means unreachable and -1 the root, which has no entry and so no id.
  return key == "/" ? -1 : sim.entries.at(key).id;
}

bool sim_same_entry(void* context, const fs::path& a, const fs::path& b) {
  const std::string first_text = text_of(a);
  const std::string second_text = text_of(b);
  SimInstall* sim = enter(context, "same_entry", first_text, second_text);
  const int first = identity(*sim, first_text);
  // Two paths are the same only when both reach one entry after links; two unreachable paths are
  // never the same.
  return first != 0 && first == identity(*sim, second_text);
}

bool sim_final_path(void* context, const fs::path& path, fs::path* final) {
  const std::string text = text_of(path);
  SimInstall* sim = enter(context, "final_path", text);
  std::string key;
  if (lookup(*sim, text, true, &key) != kFound)
    return false;
  *final = fs::u8path(key);
  return true;
}

bool sim_resolve_path(void* context, const fs::path& path, fs::path* resolved) {
  const std::string text = text_of(path);
  SimInstall* sim = enter(context, "resolve_path", text);
  std::string key;
  // Unlike sim_final_path, a missing last name still resolves, to the path an entry would be
  // created under.
  if (lookup(*sim, text, true, &key) == kNowhere)
    return false;
  *resolved = fs::u8path(key);
  return true;
}

// The file at |path| for a reader, as platform_read_file finds it.
FileRead open_file(const SimInstall& sim, const std::string& path,
                   bool no_link, const SimEntry** file) {
  std::string key;
  // With no_link, a link as the last name is refused before anything is followed.
  if (no_link && lookup(sim, path, false, &key) == kFound &&
      sim.entries.at(key).kind == kSimEntryLink)
    return kFileUnreadable;
  if (lookup(sim, path, true, &key) != kFound)
    return kFileMissing;
  // The refused set is checked on the resolved key, so a refused file is unreadable by any path
  // that reaches it.
  if (sim.refused.count(key) != 0 || sim.entries.count(key) == 0 ||
      sim.entries.at(key).kind != kSimEntryFile)
    return kFileUnreadable;
  *file = &sim.entries.at(key);
  return kFileRead;
}

FileRead sim_read_file(void* context, const std::string& path, size_t limit,
                       ReadHow how, std::string* text) {
  SimInstall* sim = enter(context, "read_file", path);
  const SimEntry* file = nullptr;
  const FileRead read = open_file(*sim, path, how == kReadOnceNoLink, &file);
  if (read != kFileRead)
    return read;
  // A file longer than |limit| is refused whole rather than cut; sim_read_file_head cuts instead
  // and reports the full size.
  if (file->content.size() > limit)
    return kFileUnreadable;
  *text = file->content;
  return kFileRead;
}

FileRead sim_read_file_head(void* context, const std::string& path,
                            size_t limit, std::string* head, uint64_t* size) {
  SimInstall* sim = enter(context, "read_file_head", path);
  const SimEntry* file = nullptr;
  const FileRead read = open_file(*sim, path, false, &file);
  if (read != kFileRead)
    return read;
  *head = file->content.substr(0, limit);
  *size = file->content.size();
  return kFileRead;
}

bool sim_names_program_image(void*, const std::string& file) {
  std::string lower;
  for (char c : file)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Case is ignored: "SETUP.EXE" and "setup.exe" both count.
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0;
}

unsigned sim_image_machines(void*) { return kMachineI386 | kMachineAmd64; }

// Holding here only reports the call; the hold that blocks writes is |held|, set by
// remove_holding.
bool sim_hold_directory(void* context, const fs::path& dir) {
  enter(context, "hold_directory", text_of(dir));
  return true;
}

void sim_release_directory(void* context) {
  enter(context, "release_directory", std::string());
}

bool refuse(TreeRefusal* refusal, const std::string& entry,
            const std::string& reason) {
  *refusal = {entry, reason};
  // Always false, so a caller can return its result as the removal's own.
  return false;
}

// True when the file |keep| (links followed) is in the tree |root|.
bool holds_kept_file(const SimInstall& sim, const std::string& root,
                     const std::string& keep) {
  std::string key;
  if (lookup(sim, keep, true, &key) != kFound || sim.entries.count(key) == 0)
    return false;
  // Matching by id finds the kept file under whatever name reaches it, such as a link outside the
  // tree.
  const int id = sim.entries.at(key).id;
  for (const std::string& below : tree_of(sim, root))
    if (sim.entries.at(below).id == id)
      return true;
  return false;
}

// A removal that holds the tree before its last check: nobody writes or
// moves what it holds, and a tree that gained an entry meanwhile stays.
bool remove_holding(SimInstall* sim, const std::string& key,
                    const LastCheck* last_check, TreeRefusal* refusal) {
  enter(sim, "remove_tree.held", key);
  sim->held = key;
  // The list is taken once the hold starts; an entry added later by sim_install_make_directory or
  // sim_install_link still shows up when the lists are compared.
  const std::vector<std::string> listed = tree_of(*sim, key);
  if (last_check && !last_check->may_remove(last_check->context)) {
    sim->held.clear();
    return refuse(refusal, key, "wanted when checked again");
  }
  enter(sim, "remove_tree.delete", key);
  // The hold ends before the comparison, so a refused tree is left standing and not held.
  sim->held.clear();
  if (tree_of(*sim, key) != listed)
    return refuse(refusal, key, "changed while held");
  erase_tree(sim, key);
  return true;
}

// A removal that moves the tree aside, under a record, before its last
// check, and puts it back if it is wanted after all.
bool remove_moving_aside(SimInstall* sim, const std::string& key,
                         const LastCheck& last_check, TreeRefusal* refusal) {
  const std::string aside =
      join(parent_of(key), kRemovalAsidePrefix + name_of(key));
  // A taken aside name with a record is a killed run's leftover and is cleared; without a record
  // it belongs to something else.
  if (sim->entries.count(aside) != 0) {
    if (sim->records.count(aside) == 0)
      return refuse(refusal, aside, "could not be moved aside, name taken");
    erase_tree(sim, aside);  // what a killed run left, found stale
    sim->records.erase(aside);
  }
  // The record goes in before the move hook runs, marked kAsideCutShort with the tree root's id,
  // which the move keeps; a run killed at a later call leaves the tree aside with its record.
  sim->records[aside] = {name_of(key), sim->entries.at(key).id, kAsideCutShort};
  ++sim->changes;
  enter(sim, "remove_tree.move_aside", key, aside);
  // The hook may have removed the tree or taken the aside name; the record is then dropped.
  if (sim->entries.count(key) == 0 || sim->entries.count(aside) != 0) {
    sim->records.erase(aside);
    return refuse(refusal, key, "could not be moved aside");
  }
  move_tree(sim, key, aside);
  if (!last_check.may_remove(last_check.context)) {
    refuse(refusal, key, "wanted when checked again");
    enter(sim, "remove_tree.put_back", aside, key);
    // A new entry at the old name blocks the move back: the tree stays aside, its record kept with
    // |gone| set to 0.
    if (sim->entries.count(key) != 0) {
      sim->records[aside].gone = 0;
      ++sim->changes;
      refusal->reason += "; left aside, as a new one stands here";
      return false;
    }
    move_tree(sim, aside, key);
    sim->records.erase(aside);
    return false;
  }
  enter(sim, "remove_tree.delete", aside);
  erase_tree(sim, aside);
  sim->records.erase(aside);
  return true;
}

bool sim_remove_tree(void* context, const fs::path& path, const fs::path& keep,
                     const LastCheck* last_check, TreeRefusal* refusal) {
  const std::string text = text_of(path);
  SimInstall* sim = enter(context, "remove_tree", text);
  std::string key;
  if (lookup(*sim, text, false, &key) != kFound)
    return refuse(refusal, text, "could not be reached");
  // Only the holding removal knows the program by its identity; the move
  // aside deletes names, and leaves the decisions to keep its version.
  if (sim->removal == kSimRemovalHolding) {
    if (holds_kept_file(*sim, key, text_of(keep)))
      return refuse(refusal, key, "in use");
    return remove_holding(sim, key, last_check, refusal);
  }
  if (last_check)
    return remove_moving_aside(sim, key, *last_check, refusal);
  enter(sim, "remove_tree.delete", key);
  erase_tree(sim, key);
  sim->records.erase(key);
  return true;
}

bool sim_moved_aside(void* context, const fs::path& path, AsideTree* tree) {
  const std::string text = text_of(path);
  SimInstall* sim = enter(context, "moved_aside", text);
  std::string key;
  // The last name is not followed, so a link at |path| is judged as the link itself.
  if (lookup(*sim, text, false, &key) != kFound)
    return false;
  const auto record = sim->records.find(key);
  // The record counts only while its id matches the entry now at that path, so a new tree under
  // the aside name is not taken for the old one.
  if (record == sim->records.end() ||
      record->second.id != sim->entries.at(key).id)
    return false;
  *tree = {record->second.version, record->second.gone};
  return true;
}

bool sim_put_back(void* context, const fs::path& path, const AsideTree& tree) {
  const std::string text = text_of(path);
  SimInstall* sim = enter(context, "put_back", text);
  std::string key;
  if (lookup(*sim, text, false, &key) != kFound)
    return false;
  const auto record = sim->records.find(key);
  // The tree goes back beside the aside name, under the name its record keeps; the put back fails
  // if that name is taken or the versions differ.
  const std::string back = join(parent_of(key), tree.version);
  if (record == sim->records.end() || record->second.version != tree.version ||
      sim->entries.count(back) != 0)
    return false;
  move_tree(sim, key, back);
  sim->records.erase(record);
  return true;
}

bool sim_change_directory(void* context, const std::string& dir,
                          std::string* previous) {
  SimInstall* sim = enter(context, "change_directory", dir);
  std::string key;
  std::string now;
  *previous = lookup(*sim, sim->working_directory, true, &now) == kFound
                  ? sim->working_directory
                  : std::string();
  if (lookup(*sim, dir, true, &key) != kFound ||
      (key != "/" && sim->entries.at(key).kind != kSimEntryDirectory))
    return false;
  // The resolved key is stored, links followed; "/" is accepted although it has no entry.
  sim->working_directory = key;
  return true;
}

}  // namespace

// next_id, changes, windows_names and removal are left as they were.
void sim_install_reset(SimInstall* sim) {
  sim->entries.clear();
  sim->records.clear();
  sim->refused.clear();
  sim->on_call = nullptr;
  sim->killed = false;
  sim->calls = 0;
  sim->held.clear();
  sim->working_directory = "/";
  add_entry(sim, kSimInstallDir, kSimEntryDirectory);
}

// Creates each missing directory in turn; names are taken as keys from "/", with no links or dots
// resolved, and directories made before a failure stay.
bool sim_install_make_directory(SimInstall* sim, const std::string& path) {
  NameList names;
  add_names(path, &names);
  std::string at = "/";
  for (const std::string_view name : names) {
    at = join(at, std::string(name));
    const auto found = sim->entries.find(at);
    if (found == sim->entries.end()) {
      add_entry(sim, at, kSimEntryDirectory);
    } else if (found->second.kind != kSimEntryDirectory) {
      return false;
    }
  }
  return true;
}

// |path| is used as an exact key: no link, dot or working-directory resolution.
bool sim_install_write(SimInstall* sim, const std::string& path,
                       const std::string& content) {
  const auto found = sim->entries.find(path);
  if (found != sim->entries.end() &&
      (found->second.kind != kSimEntryFile || held(*sim, path)))
    return false;
  const auto parent = sim->entries.find(parent_of(path));
  if (parent == sim->entries.end() ||
      parent->second.kind != kSimEntryDirectory)
    return false;
  SimEntry* file = found != sim->entries.end()
                       ? &found->second
                       : add_entry(sim, path, kSimEntryFile);
  file->content = content;
  ++sim->changes;
  return true;
}

// The target is kept as text and resolved at each lookup, so it may name something made later.
void sim_install_link(SimInstall* sim, const std::string& path,
                      const std::string& target) {
  add_entry(sim, path, kSimEntryLink)->target = target;
}

bool sim_install_rename(SimInstall* sim, const std::string& from,
                        const std::string& to, bool replace) {
  if (sim->entries.count(from) == 0 || held(*sim, from) || held(*sim, to) ||
      sim->entries.count(parent_of(to)) == 0)
    return false;
  if (sim->entries.count(to) != 0) {
    // A rename replaces only a non-directory; a held source or destination fails before anything
    // moves.
    if (!replace || sim->entries.at(to).kind == kSimEntryDirectory)
      return false;
    sim->entries.erase(to);
  }
  move_tree(sim, from, to);
  return true;
}

// Removing a path that is not there erases nothing and still counts a change.
bool sim_install_remove(SimInstall* sim, const std::string& path) {
  if (held(*sim, path))
    return false;
  erase_tree(sim, path);
  return true;
}

const SimEntry* sim_install_entry(const SimInstall& sim,
                                  const std::string& path) {
  const auto found = sim.entries.find(path);
  return found == sim.entries.end() ? nullptr : &found->second;
}

void sim_install_kill(SimInstall* sim) {
  sim->killed = true;
  sim->held.clear();  // a dead process holds nothing
  // Later calls through the seam throw too, as enter checks |killed| first.
  throw SimRunKilled();
}

InstallSystem sim_install_system(SimInstall* sim) {
  // Each function gets |sim| back as its context and casts it in enter.
  return {sim_file_type,      sim_directory_entries, sim_same_entry,
          sim_final_path,     sim_resolve_path,      sim_read_file,
          sim_read_file_head, sim_names_program_image, sim_image_machines,
          sim_hold_directory, sim_release_directory, sim_remove_tree,
          sim_moved_aside,    sim_put_back,          sim_change_directory,
          sim};
}
