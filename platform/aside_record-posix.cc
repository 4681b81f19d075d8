// SPDX-License-Identifier: Apache-2.0
// The record that the POSIX removal writes beside a tree before it moves
// the tree aside: which version it was, its identity, and how much of it
// went.  Only a tree such a record names is ever taken back or finished.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <string>

#include "platform/platform.h"
#include "platform/removal-posix.h"

bool operator==(const Identity& a, const Identity& b) {
  return a.device == b.device && a.inode == b.inode && a.born == b.born &&
         a.born_ns == b.born_ns;
}

namespace {

const char kRecordSuffix[] = ".record";
const char kRecordHeading[] = "kivo moved this tree aside";

}  // namespace


// The identity of the entry |name| of |dir| itself, a link not followed.
bool identity_of(int dir, const std::string& name, Identity* identity) {
  struct statx st;
  if (statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME,
            &st) != 0)
    return false;
  identity->device = (static_cast<unsigned long long>(st.stx_dev_major) << 32) |
                     st.stx_dev_minor;
  identity->inode = st.stx_ino;
  const bool born = (st.stx_mask & STATX_BTIME) != 0;
  identity->born = born ? static_cast<unsigned long long>(st.stx_btime.tv_sec) : 0;
  identity->born_ns = born ? st.stx_btime.tv_nsec : 0;
  return true;
}

namespace {

// The record as written: always the same length for one tree, so that a
// later state overwrites the earlier in one write.
std::string record_text(const Record& record) {
  char gone[32];
  if (record.gone == kAsideCutShort)
    snprintf(gone, sizeof gone, "%-20s", "cut short");
  else
    snprintf(gone, sizeof gone, "%-20" PRId64, record.gone);
  const Identity& id = record.identity;
  return std::string(kRecordHeading) + "\nversion " + record.version +
         "\nidentity " + std::to_string(id.device) + " " +
         std::to_string(id.inode) + " " + std::to_string(id.born) + " " +
         std::to_string(id.born_ns) + "\ngone " + gone + "\n";
}

bool parse_record(const std::string& text, Record* record) {
  char version[256];
  Identity& id = record->identity;
  char gone[32];
  const std::string heading = std::string(kRecordHeading) + "\nversion ";
  if (text.compare(0, heading.size(), heading) != 0 ||
      sscanf(text.c_str() + heading.size(),
             "%255s\nidentity %llu %llu %llu %llu\ngone %31[^\n]", version,
             &id.device, &id.inode, &id.born, &id.born_ns, gone) != 6)
    return false;
  record->version = version;
  int64_t count = 0;
  if (strncmp(gone, "cut short", 9) == 0)
    record->gone = kAsideCutShort;
  else if (sscanf(gone, "%" SCNd64, &count) == 1 && count >= 0)
    record->gone = count;
  else
    return false;
  return record_text(*record) == text;
}

}  // namespace

std::string record_name(const std::string& aside) {
  return aside + kRecordSuffix;
}

namespace {

// Reads the record of the aside name |aside| in |above|: only a regular
// file of kivo's own making.
bool read_record(const Above& above, const std::string& aside,
                 Record* record) {
  const int fd = openat(above.fd, record_name(aside).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  char buffer[512];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    n = pread(fd, buffer, sizeof buffer, 0);
  close(fd);
  return n > 0 && parse_record(std::string(buffer, static_cast<size_t>(n)),
                               record);
}

}  // namespace

// True when the entry |name| of |above| is a tree that kivo moved aside:
// its record names the version |name| is made of, and its identity.
bool recorded_aside(const Above& above, const std::string& name,
                    Record* record) {
  const std::string prefix = kRemovalAsidePrefix;
  Identity identity;
  return name.compare(0, prefix.size(), prefix) == 0 &&
         read_record(above, name, record) &&
         name == prefix + record->version &&
         identity_of(above.fd, name, &identity) &&
         identity == record->identity;
}

namespace {

// Writes |text| whole at the start of |fd| and flushes it to disk.
bool write_durably(int fd, const std::string& text) {
  return pwrite(fd, text.data(), text.size(), 0) ==
             static_cast<ssize_t>(text.size()) &&
         fsync(fd) == 0;
}

}  // namespace

// Creates the record of the move of a tree to |aside| and flushes it and
// its name to disk.  A record of kivo's own that is already there is of a
// move that is over (its tree is not there, or the caller removed it) and is
// replaced; anything else at the name stays, and nothing is written.
bool create_record(const Above& above, const std::string& aside,
                   const Record& record) {
  const std::string name = record_name(aside);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(above.fd, name.c_str(), flags, 0644);
  Record earlier;
  if (fd < 0 && errno == EEXIST && read_record(above, aside, &earlier) &&
      unlinkat(above.fd, name.c_str(), 0) == 0)
    fd = openat(above.fd, name.c_str(), flags, 0644);
  if (fd < 0)
    return false;
  const bool written = write_durably(fd, record_text(record));
  close(fd);
  if (!written)
    unlinkat(above.fd, name.c_str(), 0);
  return written && fsync(above.fd) == 0;
}

// Writes the record's new state over the old one.
bool update_record(const Above& above, const std::string& aside,
                   const Record& record) {
  const int fd = openat(above.fd, record_name(aside).c_str(),
                        O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool written = write_durably(fd, record_text(record));
  close(fd);
  return written;
}

void drop_record(const Above& above, const std::string& aside) {
  unlinkat(above.fd, record_name(aside).c_str(), 0);
}
