// SPDX-License-Identifier: Apache-2.0
// POSIX removal of a tree.  Every entry is reached through a descriptor of
// the directory above it, never by a path that a link put in meanwhile
// could lead elsewhere.  A removal with a last check first moves its tree
// aside, and only once a record of the move is on disk: kivo takes back or
// finishes only what such a record names.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/removal-posix.h"
#include "platform/tree_removal.h"

namespace fs = std::filesystem;

namespace {

// |path| without "." parts or a trailing separator, so that two spellings
// of one directory compare equal.
fs::path plain(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  return normal.has_filename() ? normal : normal.parent_path();
}

// The directory platform_hold_directory holds, and its descriptor.
fs::path g_held_path;
int g_held = -1;

// Opens |dir|: the held directory when |dir| names it, else by its path.
bool open_above(const fs::path& dir, Above* above) {
  above->path = plain(dir);
  if (g_held >= 0 && above->path == g_held_path)
    above->fd = fcntl(g_held, F_DUPFD_CLOEXEC, 0);
  else
    above->fd = open(above->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return above->fd >= 0;
}

// ---- Deleting, entry by entry -----------------------------------------------

// How far a deletion got: what went, and the first entry that would not.
struct Deletion {
  int64_t gone = 0;
  fs::path stopped_at;
  int error = 0;
  const LastCheck* last_check = nullptr;  // told of each listing, unless null
};

bool stop(Deletion* deletion, const fs::path& entry, int error) {
  deletion->stopped_at = entry;
  deletion->error = error;
  return false;
}

// One listed entry; |directory| as the listing saw it.
struct Listed {
  std::string name;
  bool directory;
};

// The entries of the open directory |fd|, from its start.
bool list_entries(int fd, std::vector<Listed>* entries) {
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = own < 0 ? nullptr : fdopendir(own);
  if (!dir) {
    if (own >= 0)
      close(own);
    return false;
  }
  rewinddir(dir);  // The copy shares its position with |fd|.
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry)
      break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      entries->push_back({name, entry->d_type == DT_DIR});
  }
  const int error = errno;
  closedir(dir);
  errno = error;
  return error == 0;
}

bool delete_entry(int dir, const Listed& entry, const fs::path& shown,
                  Deletion* deletion);

// Deletes what the open directory |fd| holds.  Listed again while
// something appears, a few times at most: a process that keeps writing
// there keeps the directory, and the removal ends all the same.
bool empty_directory(int fd, const fs::path& shown, Deletion* deletion) {
  const int kListings = 3;
  for (int listing = 0; listing < kListings; ++listing) {
    std::vector<Listed> entries;
    if (!list_entries(fd, &entries))
      return stop(deletion, shown, errno);
    const LastCheck* check = deletion->last_check;
    if (check && check->listed)
      check->listed(shown, check->context);
    if (entries.empty())
      return true;
    for (const Listed& entry : entries)
      if (!delete_entry(fd, entry, shown / entry.name, deletion))
        return false;
  }
  return true;  // Removing the directory tells whether it is empty now.
}

// Deletes the entry |name| of |dir| that is not a directory.  Gone already
// counts as done, but not as gone by us.
bool unlink_one(int dir, const std::string& name, const fs::path& shown,
                Deletion* deletion) {
  if (unlinkat(dir, name.c_str(), 0) != 0)
    return errno == ENOENT || stop(deletion, shown, errno);
  ++deletion->gone;
  return true;
}

// Deletes the directory |name| of |dir| with everything in it.  Opened as
// itself or not at all: what is no longer a directory goes as it is.
bool delete_directory_at(int dir, const std::string& name,
                         const fs::path& shown, Deletion* deletion) {
  const int fd = openat(dir, name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && (errno == ENOTDIR || errno == ELOOP))
    return unlink_one(dir, name, shown, deletion);
  if (fd < 0)
    return errno == ENOENT || stop(deletion, shown, errno);
  const bool emptied = empty_directory(fd, shown, deletion);
  close(fd);
  if (!emptied)
    return false;
  if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
    return errno == ENOENT || stop(deletion, shown, errno);
  ++deletion->gone;
  return true;
}

// Deletes the entry |entry| of |dir|, and all below it when it is a
// directory.
bool delete_entry(int dir, const Listed& entry, const fs::path& shown,
                  Deletion* deletion) {
  if (entry.directory)
    return delete_directory_at(dir, entry.name, shown, deletion);
  if (unlinkat(dir, entry.name.c_str(), 0) == 0) {
    ++deletion->gone;
    return true;
  }
  if (errno == EISDIR)  // A directory the listing did not show as one.
    return delete_directory_at(dir, entry.name, shown, deletion);
  return errno == ENOENT || stop(deletion, shown, errno);
}

// Why a deletion stopped, as the log says it: "partly removed" once
// anything of the tree went, here or by an earlier removal.
void describe(const Deletion& deletion, bool went_before,
              TreeRefusal* refusal) {
  refusal->entry = deletion.stopped_at.string();
  if (deletion.gone > 0 || went_before) {
    TreeKept kept;
    kept.because = kKeptPartlyRemoved;
    kept.error = deletion.error;
    refusal->reason = tree_kept_reason(kept);
  } else {
    refusal->reason = std::string(strerror(deletion.error)) + ", error " +
                      std::to_string(deletion.error);
  }
}

// ---- Removing a tree, aside or in place -------------------------------------

// Removes the entry |name| of |above| where it is.  A tree that kivo moved
// aside is marked cut short before anything of it goes, unless it is
// |fresh| (its record says so from the start, and nothing of it went
// before), and its record then says how much went, or goes with it.
// |last_check|, unless null, is told of each directory as it is listed.
bool remove_in_place(const Above& above, const std::string& name, bool fresh,
                     const LastCheck* last_check, TreeRefusal* refusal) {
  Record record;
  const bool recorded = recorded_aside(above, name, &record);
  const int64_t gone_before = fresh ? 0 : record.gone;
  if (recorded && record.gone != kAsideCutShort) {
    record.gone = kAsideCutShort;
    if (!update_record(above, name, record)) {
      *refusal = {(above.path / record_name(name)).string(),
                  "the record of the move could not be written, error " +
                      std::to_string(errno)};
      return false;
    }
  }
  Deletion deletion;
  deletion.last_check = last_check;
  if (delete_entry(above.fd, {name, false}, above.path / name, &deletion)) {
    if (recorded)
      drop_record(above, name);
    return true;
  }
  // Less damage than the record says need not reach the disk first: a
  // record that stays cut short only says too much.
  if (recorded && gone_before != kAsideCutShort) {
    record.gone = gone_before + deletion.gone;
    update_record(above, name, record);
  }
  describe(deletion, recorded && gone_before != 0, refusal);
  return false;
}

bool refuse(TreeRefusal* refusal, const fs::path& entry,
            const std::string& reason) {
  *refusal = {entry.string(), reason};
  return false;
}

// Takes the tree that the last check wanted back from |aside| to |name|.
bool keep_wanted(const Above& above, const std::string& name,
                 const std::string& aside, TreeRefusal* refusal) {
  TreeKept wanted;
  wanted.because = kKeptWanted;
  refuse(refusal, above.path / name, tree_kept_reason(wanted));
  if (renameat2(above.fd, aside.c_str(), above.fd, name.c_str(),
                RENAME_NOREPLACE) == 0) {
    drop_record(above, aside);
    return false;
  }
  refusal->reason += "; left at " + (above.path / aside).string() +
                     ", as a new one stands here";
  Record record;
  if (recorded_aside(above, aside, &record)) {
    record.gone = 0;  // Nothing of it went.
    update_record(above, aside, record);
  }
  return false;
}

// Moves the entry |name| of |above| aside, asks |last_check|, and removes
// the tree or puts it back.  Nothing an installer writes by the old name
// from the move on goes into the tree being removed.
bool remove_moving_aside(const Above& above, const std::string& name,
                         const LastCheck& last_check, TreeRefusal* refusal) {
  const std::string aside = kRemovalAsidePrefix + name;
  const fs::path shown = above.path / name;
  Identity identity;
  if (!identity_of(above.fd, name, &identity))
    return refuse(refusal, shown, "could not be moved aside, error " +
                                      std::to_string(errno));
  // What a killed run left under the name had been found stale, as this
  // run found the version now; anybody else's entry there stays.
  Record earlier;
  TreeRefusal left;
  struct stat taken;
  if (fstatat(above.fd, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
      (!recorded_aside(above, aside, &earlier) ||
       !remove_in_place(above, aside, false, &last_check, &left)))
    return refuse(refusal, above.path / aside,
                  "could not be moved aside, as this name is taken");
  // Said cut short from the start: a kill between the move and the first
  // deletion makes the tree look damaged, never whole when it is not.
  const Record record = {name, identity, kAsideCutShort};
  if (!create_record(above, aside, record))
    return refuse(refusal, above.path / record_name(aside),
                  "the record of the move could not be written, error " +
                      std::to_string(errno));
  if (renameat2(above.fd, name.c_str(), above.fd, aside.c_str(),
                RENAME_NOREPLACE) != 0) {
    const int error = errno;
    drop_record(above, aside);
    return refuse(refusal, shown, "could not be moved aside, error " +
                                      std::to_string(error));
  }
  if (!recorded_aside(above, aside, &earlier)) {
    // Another entry took the name between the look and the move: it is
    // not what the record names, and goes back as it was.
    renameat2(above.fd, aside.c_str(), above.fd, name.c_str(),
              RENAME_NOREPLACE);
    drop_record(above, aside);
    TreeKept changed;
    changed.because = kKeptChanged;
    return refuse(refusal, shown, tree_kept_reason(changed));
  }
  if (!last_check.may_remove(last_check.context))
    return keep_wanted(above, name, aside, refusal);
  return remove_in_place(above, aside, true, &last_check, refusal);
}

}  // namespace

bool platform_hold_directory(const fs::path& dir) {
  platform_release_directory();
  g_held = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_held_path = plain(dir);
  return g_held >= 0;
}

void platform_release_directory() {
  if (g_held >= 0)
    close(g_held);
  g_held = -1;
  g_held_path.clear();
}

bool platform_rename_if_free(const fs::path& from, const fs::path& to) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                   RENAME_NOREPLACE) == 0;
}

bool platform_remove_tree(const fs::path& path, const fs::path& /*keep*/,
                          const LastCheck* last_check, TreeRefusal* refusal) {
  // Nothing here is ever deleted through a link, and deleting one name of a
  // file leaves its others: the configured program is safe as it is.
  const fs::path tree = plain(path);
  const std::string name = tree.filename().string();
  Above above;
  if (name.empty() || name == ".." || !open_above(tree.parent_path(), &above))
    return refuse(refusal, path, "could not be reached, error " +
                                     std::to_string(errno));
  const bool removed =
      last_check ? remove_moving_aside(above, name, *last_check, refusal)
                 : remove_in_place(above, name, false, nullptr, refusal);
  close(above.fd);
  return removed;
}

bool platform_moved_aside(const fs::path& path, AsideTree* tree) {
  const fs::path entry = plain(path);
  const std::string name = entry.filename().string();
  // Most entries are versions: no call to the system for them.
  if (name.compare(0, strlen(kRemovalAsidePrefix), kRemovalAsidePrefix) != 0)
    return false;
  Above above;
  Record record;
  const bool moved = open_above(entry.parent_path(), &above) &&
                     recorded_aside(above, name, &record);
  if (above.fd >= 0)
    close(above.fd);
  if (moved)
    *tree = {record.version, record.gone};
  return moved;
}

bool platform_put_back(const fs::path& path, const AsideTree& tree) {
  const fs::path entry = plain(path);
  const std::string name = entry.filename().string();
  Above above;
  Record record;
  if (!open_above(entry.parent_path(), &above))
    return false;
  const bool back = recorded_aside(above, name, &record) &&
                    record.version == tree.version &&
                    renameat2(above.fd, name.c_str(), above.fd,
                              record.version.c_str(), RENAME_NOREPLACE) == 0;
  if (back)
    drop_record(above, name);
  close(above.fd);
  return back;
}
