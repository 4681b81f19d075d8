// SPDX-License-Identifier: Apache-2.0
// The few services the starter takes from the operating system.
//
// Text crossing this interface is UTF-8 on every platform; the Windows
// implementation converts to and from the wide API itself.
#ifndef KIVO_PLATFORM_PLATFORM_H_
#define KIVO_PLATFORM_PLATFORM_H_

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

/// The separator the starter puts between the parts of a path it composes.
extern const char kPathSeparator;

/// Prepares the process before anything else runs: where the system allows
/// it, libraries are loaded from the system directory only.
void platform_harden_process();

/// Reads the full path of the running executable, whatever its length.
/// Returns false, leaving |path| alone, when the system cannot tell.
bool platform_executable_path(std::string* path);

/// The parameter line to hand the target.  On Windows, the process's own
/// command line after the program name and the blanks that follow it,
/// exactly as the process received it (|argc| and |argv| are not used), as
/// WTF-8 so that not even a surrogate without its pair is lost;
/// elsewhere the arguments after the program in |argv|, each quoted by the
/// Windows rules, joined with blanks.
/// Empty when there are no arguments.
std::string platform_parameter_line(int argc, char** argv);

/// Hands |text| to an attached debugger; a no-op where nobody listens.
void platform_debug_output(const char* text);

/// Asks the system to open |file| with the "open" verb, handing it the
/// parameter line |params| (on Windows WTF-8, as platform_parameter_line
/// gives it), and returns without waiting for it.  What is started works in
/// the directory |directory|, or in ours when that is empty.
/// On failure returns false and stores the system's error number in |error|;
/// a command line that could not hold |file| and |params| is
/// kCommandLineTooLong, and nothing is started.
bool platform_open(const std::string& file, const std::string& params,
                   const std::string& directory, int* error);

/// Makes |dir| the process's working directory and stores in |previous| the
/// one it had, empty where the system cannot tell (it was removed, say).
/// False when |dir| cannot be entered; the working directory stays then.
bool platform_change_directory(const std::string& dir, std::string* previous);

/// What the error number that platform_open stored means, in a few words
/// for the log ("not a valid program for this system" for 193 on
/// Windows); a catch-all text for a number it does not know.
const char* platform_open_error_text(int error);

/// How a read of a whole file ended.
enum FileRead {
  kFileRead,        // |text| holds the file
  kFileMissing,     // nothing is at the path
  kFileUnreadable,  // something is there, but not a file that could be read
};

/// How patient a read is, and what it takes for a file.
enum ReadHow {
  /// Links followed; on Windows a file another process holds open without
  /// sharing, or has locked a range of, is tried again for up to 2 seconds.
  kReadPatiently,
  /// Links followed, tried once.
  kReadOnce,
  /// Tried once, and a link at the path itself is unreadable, whatever it
  /// leads to (where the system shows it as a link).
  kReadOnceNoLink,
};

/// Reads the regular file at |path| into |text| when it holds at most |limit|
/// bytes, never waiting for a writer.  kFileMissing only when the system
/// says that nothing is there; anything else that cannot be read whole (a
/// directory, a pipe, a device, a file held without sharing, longer than
/// |limit|) is kFileUnreadable.  |text| is changed only on kFileRead.
FileRead platform_read_file(const std::string& path, size_t limit, ReadHow how,
                            std::string* text);

/// True when |dir| lies on a drive letter that this process cannot see
/// (Windows: a network drive that the user mapped, seen from an elevated
/// run, which has a logon session of its own); the drive ("Z:") is stored
/// in |drive|.  False wherever paths have no drive letters.
bool platform_drive_unavailable(const std::string& dir, std::string* drive);

/// Reads the first bytes of the regular file at |path|, links followed,
/// into |head|: as many as it holds, at most |limit|; and its size into
/// |size|.  Never waits for a writer.  kFileMissing only when the system
/// says that nothing is there; anything that is not a file that could be
/// read is kFileUnreadable.  |head| and |size| change only on kFileRead.
FileRead platform_read_file_head(const std::string& path, size_t limit,
                                 std::string* head, uint64_t* size);

/// The machines whose program images this system starts, as flags.
enum ImageMachine : unsigned {
  kMachineI386 = 1,
  kMachineAmd64 = 2,
  kMachineArm64 = 4,
};

/// The ImageMachine flags of the images this system starts.  On Windows the
/// machine of the system itself decides, not that of this (32-bit)
/// process; elsewhere, those a Windows system on this processor would
/// start, so that both builds judge an image alike.
unsigned platform_image_machines();

/// True when the system starts the file named |file| as a program image
/// whatever it holds (on Windows, a name ending ".exe"), rather than
/// through what its content or its name is associated with.
bool platform_names_program_image(const std::string& file);

/// The entries of the directory |dir|, "." and ".." left out, in the order
/// the system hands them out.  Empty when |dir| cannot be listed; an error
/// part-way ends the list there.
std::vector<std::filesystem::path> platform_directory_entries(
    const std::filesystem::path& dir);

/// Why a tree removal left the tree in place.
struct TreeRefusal {
  std::string entry;   // the first entry that kept it
  std::string reason;  // why, in a few words
  /// The system refused it for lack of rights (access denied to the tree or
  /// the directory it is in): not for being in use, a link, or a check of
  /// the removal's own.  A run with more rights might remove it.  Said on
  /// Windows only, where a run can ask for those rights.
  bool lacks_rights = false;
};

/// A caller's last word on a removal, asked once the removal holds the whole
/// tree so that nobody can put anything into it unnoticed, and before it
/// deletes anything: true lets it go on, false keeps the tree whole.
struct LastCheck {
  bool (*may_remove)(void* context);
  void* context;
  /// Unless null, told of each directory of the tree once the removal has
  /// listed it and before its entries go, where the removal walks the tree
  /// itself (POSIX; the Windows engine's steps are reached through its own
  /// seam instead).  Others may change the tree meanwhile, as a test's
  /// updater does.
  void (*listed)(const std::filesystem::path& dir, void* context) = nullptr;
};

/// Where the system cannot hold a tree against others (POSIX), a removal
/// with a last check first renames the tree to this prefix and its name, in
/// the same directory, once a record of the move (the tree's identity, under
/// a name of kivo's own beside it) is on disk.  An entry with such a name
/// but no record that names it is somebody else's, and nothing treats it as
/// a tree moved aside.
inline constexpr char kRemovalAsidePrefix[] = ".kivo-removing-";

/// Renames the file or directory |from| to |to| in one step, unless
/// something is at |to|: nothing is ever replaced.
bool platform_rename_if_free(const std::filesystem::path& from,
                             const std::filesystem::path& to);

/// Holds the directory |dir| until platform_release_directory: from now on
/// the removals, moves and records of its entries reach them through what
/// was held, wherever |dir|'s path leads meanwhile (where the system names
/// entries relative to an open directory, POSIX; elsewhere every removal
/// holds the directory above its tree itself).  False when |dir| cannot be
/// held: its entries are then reached by their paths.
bool platform_hold_directory(const std::filesystem::path& dir);
void platform_release_directory();

/// Removes the file or directory tree at |path| without ever following a
/// symbolic link or junction: a link is removed as a link.  Where the system
/// can tell that something in the tree is in use, nothing is removed at all,
/// and a kill part-way never takes part of such a tree.  Nor is the file
/// |keep| (the configured program) ever removed, under any of its names.
/// Unless |last_check| is null, it is asked before anything is deleted.
/// Returns true when the tree is gone; otherwise |refusal| says why not,
/// and says "partly removed" whenever anything of the tree went.
bool platform_remove_tree(const std::filesystem::path& path,
                          const std::filesystem::path& keep,
                          const LastCheck* last_check, TreeRefusal* refusal);

/// What a removal knows of a tree it moved aside and left there.
struct AsideTree {
  std::string version;  // the name the tree had, and gets back
  /// How much of it went: 0 nothing, a count of entries, or
  /// kAsideCutShort when a removal had begun and did not end.
  int64_t entries_gone = 0;
};
inline constexpr int64_t kAsideCutShort = -1;

/// True when the directory entry |path| is a tree that a removal moved
/// aside and left there (killed part-way, kept, or not wholly removed),
/// as the record written before the move proves; |tree| then says what
/// it was.  Always false where removals move nothing aside (Windows).
bool platform_moved_aside(const std::filesystem::path& path, AsideTree* tree);

/// Puts the tree that a removal moved aside to |path| back under its
/// version's name in the same directory, unless something stands there,
/// and forgets its record.  True once it is back.
bool platform_put_back(const std::filesystem::path& path,
                       const AsideTree& tree);

/// True when |a| and |b| both exist and are the same file-system entry,
/// links followed.
bool platform_same_entry(const std::filesystem::path& a,
                         const std::filesystem::path& b);

/// Stores in |final| the absolute path of the entry at |path| once every
/// link on the way and at its end is followed.  False when nothing is
/// there.
bool platform_final_path(const std::filesystem::path& path,
                         std::filesystem::path* final);

/// Stores in |resolved| the absolute path by which the system reaches
/// |path|, its trailing separators dropped: "." and ".." taken as the system
/// takes them (on Windows by name, before any link; elsewhere on disk), on
/// Windows the trailing dots and blanks of the last name dropped, and every
/// link on the way and at the end followed.  Where nothing is at |path| yet,
/// it is the name an entry would be created under in its parent, which must
/// be there.  False when |path| leads nowhere: its parent is not there, or
/// a link at its end leads nowhere.
bool platform_resolve_path(const std::filesystem::path& path,
                           std::filesystem::path* resolved);

/// What a path names.
enum FileType {
  kFileTypeNone,
  kFileTypeFile,
  kFileTypeDirectory,
  kFileTypeOther,
};

/// What is at |path|, links followed: kFileTypeNone when nothing is there or
/// a link leads nowhere.  Paths of any length, whatever the system's
/// long-path setting.
FileType platform_file_type(const std::filesystem::path& path);

// ---- Running safely beside other runs ------------------------------------

/// How an attempt to take a directory's lock ended.
enum DirectoryLock {
  kLockTaken,   // This process has the directory until it ends.
  // Taken, but against runs in this session only: the system refused the
  // name that all sessions share (Windows).
  kLockTakenInSession,
  kLockBusy,    // Another process kept it for the whole wait.
  kLockFailed,  // The system could not lock it at all (say, it is missing).
  // Taken under a name outside the administrators' namespace, which elevated
  // runs do not share: the system refused this run the namespace (Windows,
  // a run without administrator rights).
  kLockTakenOutsideNamespace,
};

/// Takes the lock that lets one process at a time work in the directory
/// |dir|, waiting at most |timeout_ms| milliseconds while another holds it.
/// Once taken, the lock is held until the process ends (or is abandoned to
/// the next waiter when the process dies).  Creates nothing in |dir|.
DirectoryLock platform_lock_directory(const std::string& dir, int timeout_ms);

/// Lets go of the lock platform_lock_directory took, so that another run
/// may take it while this process lives on; nothing when none is held.
void platform_unlock_directory();

/// Opens the log file |path| into |stream| for reading and appending, shared
/// for reading, creating it only where nothing is at |path|.  A file of
/// more than |keep_at_most| bytes is emptied first; its size before is
/// stored in |size_found|.  Only ever a writable regular file with no other
/// name: a link of any kind (dangling or not), a hard link, a read-only file
/// (even where the process could write it), a directory, a pipe or a device
/// is neither opened nor changed, and false is returned.  Never blocks.
bool platform_open_log_file(const std::filesystem::path& path,
                            uint64_t keep_at_most, std::fstream* stream,
                            uint64_t* size_found);

/// How platform_keep_previous_log ended.
enum PreviousLog {
  kPreviousKept,      // |path| is now |previous|, and nothing is at |path|.
  kPreviousNone,      // Nothing was at |path|.
  kPreviousTooLarge,  // |path| holds more than the limit; nothing changed.
  kPreviousRefused,   // Either name holds something else; nothing changed.
};

/// Renames the log file |path| to |previous| in one step, replacing the
/// file there, where |path| holds at most |limit| bytes.  Both must be what
/// platform_open_log_file opens (a writable regular file with no other
/// name, never a link), or nothing at all at |previous|; the file renamed
/// is the very one checked.  Never blocks.
PreviousLog platform_keep_previous_log(const std::filesystem::path& path,
                                       const std::filesystem::path& previous,
                                       uint64_t limit);

#endif  // KIVO_PLATFORM_PLATFORM_H_
