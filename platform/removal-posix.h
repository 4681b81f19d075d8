// SPDX-License-Identifier: Apache-2.0
// What the POSIX removal and the record of its moves share: the directory
// entries are reached through, an entry's identity, and the record that
// names a tree moved aside.
#ifndef KIVO_PLATFORM_REMOVAL_POSIX_H_
#define KIVO_PLATFORM_REMOVAL_POSIX_H_

#include <cstdint>
#include <filesystem>
#include <string>

// An open directory that entries are reached through, and its path for
// messages.
struct Above {
  int fd = -1;
  std::filesystem::path path;
};

// Which entry a directory entry is.  A number the system gives a removed
// entry may come back at once for a new one: the birth time tells them
// apart, where the file system keeps one (0 where not).
struct Identity {
  unsigned long long device = 0, inode = 0, born = 0, born_ns = 0;
};

bool operator==(const Identity& a, const Identity& b);

// What was moved aside, and how much of it went since.
struct Record {
  std::string version;
  Identity identity;
  int64_t gone = 0;  // or kAsideCutShort
};

/// The identity of the entry |name| of |dir| itself, a link not followed.
bool identity_of(int dir, const std::string& name, Identity* identity);

/// The name of the record beside the aside name |aside|.
std::string record_name(const std::string& aside);

/// True when the entry |name| of |above| is a tree that kivo moved aside:
/// its record names the version |name| is made of, and its identity.
/// |record| then holds the record.
bool recorded_aside(const Above& above, const std::string& name,
                    Record* record);

/// Writes the record of a move to the aside name |aside| in |above|, on
/// disk with its directory before this returns true.
bool create_record(const Above& above, const std::string& aside,
                   const Record& record);

/// Writes the record's new state over the old one.
bool update_record(const Above& above, const std::string& aside,
                   const Record& record);

/// Forgets the record of |aside|.
void drop_record(const Above& above, const std::string& aside);

#endif  // KIVO_PLATFORM_REMOVAL_POSIX_H_
