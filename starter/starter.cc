// SPDX-License-Identifier: Apache-2.0
#include "starter/starter.h"

#include <tinyxml.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>

#include "installdir/installdir.h"
#include "log/log.h"
#include "platform/platform.h"
#include "starter/config_bounds.h"
#include "starter/elevation.h"
#include "text/encoding.h"

TargetRecord TargetInfo;

namespace {

// A real kivo.xml is a few hundred bytes.  The bound keeps a huge file or a
// device that never ends from taking the memory.
const size_t kMaxConfigBytes = 65536;

// TinyXML parses each nested element with a recursive call and checks each
// new attribute against every earlier one of its element: these two are
// bounded, far above what a kivo.xml needs.  Nothing else it reads costs
// more than its length.
const ParserBounds kParserBounds = {256, 256};

// A missing attribute reads as empty.
std::string attribute(const TiXmlElement* element, const char* name) {
  const char* value = element->Attribute(name);
  return value ? value : "";
}

// Parses |bytes|, the content of kivo.xml; on failure stores in |detail|
// what is wrong with them.
bool parse_document(const std::string& bytes, TiXmlDocument* document,
                    std::string* detail) {
  std::string text;
  if (!utf8_from_text_file(bytes, &text)) {
    *detail = "not UTF-16 text, though it begins as such";
    return false;
  }
  // The parser steps over a whole UTF-8 sequence even where the text ends
  // inside one: the padding gives it terminators to land on.
  text.append(4, '\0');
  if (!within_parser_bounds(text.c_str(), kParserBounds)) {
    *detail = "elements nested, or attributes given, beyond 256";
    return false;
  }
  document->Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (!document->Error())
    return true;
  *detail = std::string("not well-formed XML: ") + document->ErrorDesc() +
            " at line " + std::to_string(document->ErrorRow()) + ", column " +
            std::to_string(document->ErrorCol());
  return false;
}

// Parses |bytes| as kivo.xml into |record|; on failure stores in |failure|
// the message that says why, and in |detail| more where there is more.
bool parse_config(const std::string& bytes, TargetRecord* record,
                  const char** failure, std::string* detail) {
  TiXmlDocument document;
  if (!parse_document(bytes, &document, detail)) {
    *failure = "load kivo config file fail!";
    return false;
  }
  const TiXmlElement* root = document.FirstChildElement("KivoInfo");
  if (!root) {
    *failure = "xml root element error!";
    return false;
  }
  const TiXmlElement* entry = root->FirstChildElement("VersionInfo");
  if (!entry) {
    *failure = "xml root tag error!";
    return false;
  }
  const std::string version = attribute(entry, "Version");
  const std::string path = attribute(entry, "Path");
  const std::string file = attribute(entry, "File");
  *failure = path.empty()      ? "xml path attribute not exist!"
             : version.empty() ? "xml version attribute not exist!"
             : file.empty()    ? "xml file attribute not exist!"
                               : nullptr;
  if (*failure)
    return false;
  record->file = file;
  record->path = path;
  record->version = version;
  return true;
}

// What a kivo.xml (or kivo.xml.new) in |dir| says, read as |how| says.
enum ConfigRead { kConfigNamed, kConfigMissing, kConfigUnreadable };
ConfigRead read_config(const InstallSystem& system, const std::string& dir,
                       const char* name, ReadHow how, TargetRecord* record) {
  std::string text;
  const char* failure = nullptr;
  std::string detail;
  switch (system.read_file(system.context, join_path(dir, name),
                           kMaxConfigBytes, how, &text)) {
    case kFileMissing:
      return kConfigMissing;
    case kFileUnreadable:
      return kConfigUnreadable;
    case kFileRead:
      break;
  }
  return parse_config(text, record, &failure, &detail) ? kConfigNamed
                                                       : kConfigUnreadable;
}

// True when |record|, read from kivo.xml in |dir|, names the version
// |leaf|: by its path and file as written, or by the version directory its
// path resolves to, or lies in, on disk.
bool names_version(const InstallSystem& system, const std::string& dir,
                   const TargetRecord& record, const std::string& leaf) {
  VersionDirectory version;
  return record.path == leaf ||
         configured_version_directory(record.path, record.file) == leaf ||
         (resolve_version_directory(system, dir, record.path, true,
                                    &version) &&
          is_version_directory(system, version, dir, leaf));
}

// An update announces its version in kivo.xml.new before it copies it, and
// puts that file over kivo.xml once the copy is whole.  Stores in
// |announced| the version directory its Path resolves to as the system
// resolves it, there yet or not; kConfigMissing when there is no update
// under way.  An announcement whose Path resolves to no version directory
// of |dir| itself is as good as unreadable: what the update writes could be
// anywhere.
ConfigRead read_announcement(const InstallSystem& system,
                             const std::string& dir,
                             VersionDirectory* announced) {
  TargetRecord record;
  const ConfigRead read =
      read_config(system, dir, "kivo.xml.new", kReadOnceNoLink, &record);
  if (read != kConfigNamed)
    return read;
  return resolve_version_directory(system, dir, record.path, false, announced)
             ? kConfigNamed
             : kConfigUnreadable;
}

// The last word on the stale version |leaf| of the install directory that
// |context| names, asked before its removal begins and again once the
// removal holds it: both files are read once more, and if either names it,
// or either cannot be read, it stays.  Each file's Path is resolved anew
// each time and compared with the version as an entry, or by the name the
// system resolves it to ("1.0.0.6." is 1.0.0.6 on Windows): so a version
// an update has not created yet counts as soon as it is announced.  Before
// the removal the version is there under its name; while the removal holds
// it, it may have been moved aside (POSIX), and then a Path that resolves
// to its name still keeps it, while one that leads through it (a link, a
// "..") leads nowhere and is unreadable, which keeps it too.
// True when the relative |path| in |dir| leads nowhere on disk: its parent
// is missing, or a link at its end leads nowhere.
bool leads_nowhere(const InstallSystem& system, const std::string& dir,
                   const std::string& path) {
  std::filesystem::path resolved;
  try {
    return !system.resolve_path(system.context,
                                std::filesystem::u8path(join_path(dir, path)),
                                &resolved);
  } catch (const std::exception&) {
    return true;  // Text with no path form (not UTF-8) leads nowhere.
  }
}

// The install directory a last check reads, and the system it reads it by.
struct CheckedDirectory {
  const InstallSystem* system;
  std::string dir;
};

bool still_stale(const std::string& leaf, void* context) {
  const auto* checked = static_cast<const CheckedDirectory*>(context);
  const InstallSystem& system = *checked->system;
  const std::string& dir = checked->dir;
  VersionDirectory announced;
  switch (read_announcement(system, dir, &announced)) {
    case kConfigUnreadable:
      log_message(LOG_WARNING, "kivo.xml.new unreadable, kept:%s", leaf.c_str());
      return false;
    case kConfigNamed:
      if (is_version_directory(system, announced, dir, leaf)) {
        log_message(LOG_INFO, "kept for the update in kivo.xml.new:%s",
                    leaf.c_str());
        return false;
      }
      break;
    case kConfigMissing:
      break;
  }
  TargetRecord record;
  // A Path that leads nowhere may lead through this very version, moved
  // aside while its removal holds it (a link to it, say): it keeps it.
  if (read_config(system, dir, "kivo.xml", kReadOnce, &record) !=
          kConfigNamed ||
      leads_nowhere(system, dir, record.path)) {
    log_message(LOG_WARNING, "kivo.xml unreadable, kept:%s", leaf.c_str());
    return false;
  }
  if (names_version(system, dir, record, leaf)) {
    log_message(LOG_INFO, "kept as kivo.xml names it now:%s", leaf.c_str());
    return false;
  }
  return true;
}

// The cleanup this run may do in |dir|, given the install directory's
// |lock|; the reason it may not, logged.
CleanupRules cleanup_rules(const InstallSystem& system, const std::string& dir,
                           DirectoryLock lock) {
  CleanupRules rules;
  // A run that cannot prove it is alone must not delete.
  rules.may_remove = lock == kLockTaken || lock == kLockTakenInSession ||
                     lock == kLockTakenOutsideNamespace;
  if (lock == kLockTakenInSession)
    log_message(LOG_WARNING, "install directory locked for this session only!");
  else if (lock == kLockBusy)
    log_message(LOG_WARNING, "install directory busy, nothing removed!");
  else if (lock == kLockFailed)
    log_message(LOG_WARNING, "install directory lock error, nothing removed!");
  else if (lock == kLockTakenOutsideNamespace)
    log_message(LOG_WARNING,
                "install directory locked apart from elevated runs!");
  VersionDirectory announced;
  if (rules.may_remove &&
      read_announcement(system, dir, &announced) == kConfigUnreadable) {
    // Being written, held, or broken: what it will name is anybody's guess.
    log_message(LOG_WARNING, "kivo.xml.new unreadable, nothing removed!");
    log_message(LOG_INFO,
                "kivo.xml.new: an installer writes it and then puts it over "
                "kivo.xml; if none is running, one died: install again, or "
                "delete kivo.xml.new");
    rules.may_remove = false;
  }
  return rules;
}

// Why the kivo.xml at |path| could not be read as |read| says, in words.
std::string unread_config_detail(const InstallSystem& system,
                                 const std::string& path, FileRead read) {
  if (read == kFileMissing)
    return "missing";
  std::string head;
  uint64_t size = 0;
  if (system.read_file_head(system.context, path, 0, &head, &size) ==
          kFileRead &&
      size > kMaxConfigBytes)
    return "larger than " + std::to_string(kMaxConfigBytes) + " bytes";
  return "unreadable: not a plain file, or held by another program";
}

// load_config_text for the text of the kivo.xml at |path|, which the log
// names with what is wrong with the text, unless |path| is empty.
bool load_config_text_from(const std::string& text, const std::string& path) {
  const char* failure = nullptr;
  std::string detail;
  if (!parse_config(text, &TargetInfo, &failure, &detail)) {
    log_message(LOG_ERROR, "%s", failure);
    if (!detail.empty() && !path.empty())
      log_message(LOG_INFO, "config file:%s (%s)", path.c_str(),
                  detail.c_str());
    return false;
  }
  return true;
}

// Which kivo runs, and from where: the first thing support needs.
void log_identity() {
  std::string executable = "unknown";
  platform_executable_path(&executable);
  log_message(LOG_INFO, "kivo version:%s commit:%s file:%s", KIVO_VERSION,
              KIVO_COMMIT, executable.c_str());
}

// The working directory the program starts in: the caller's, so that
// relative arguments keep their meaning, unless it is gone (it lay in a
// version this run removed, say); then the program's own directory, and the
// log says so.
std::string start_directory(const std::string& caller,
                            const std::string& target) {
  if (!caller.empty() && is_directory(caller))
    return caller;
  log_message(LOG_WARNING,
              "working directory gone, app starts in its own directory:%s",
              caller.c_str());
  return parent_directory(target);
}

// Says so when |dir| is on a drive that this run cannot see: an elevated
// run does not see the network drives that the user mapped.
void log_unavailable_drive(const std::string& dir) {
  std::string drive;
  if (platform_drive_unavailable(dir, &drive))
    log_message(LOG_ERROR,
                "drive %s not available to this run (a network drive mapped "
                "without administrator rights?)",
                drive.c_str());
}

}  // namespace

bool load_config() {
  std::string dir;
  if (get_module_directory(&dir))
    return load_config_from(dir);
  log_message(LOG_ERROR, "load kivo config file fail!");
  return false;
}

// The file is read by us rather than by TinyXML's file loader, which opens it
// by its narrow name and so cannot reach a path outside the system's code
// page on Windows.
bool load_config_from(const std::string& dir) {
  return load_config_from(real_install_system(), dir);
}

bool load_config_from(const InstallSystem& system, const std::string& dir) {
  const std::string path = join_path(dir, "kivo.xml");
  std::string text;
  const FileRead read = system.read_file(system.context, path, kMaxConfigBytes,
                                         kReadPatiently, &text);
  if (read != kFileRead) {
    log_message(LOG_ERROR, "load kivo config file fail!");
    log_message(LOG_INFO, "config file:%s (%s)", path.c_str(),
                unread_config_detail(system, path, read).c_str());
    log_unavailable_drive(dir);
    return false;
  }
  return load_config_text_from(text, path);
}

bool load_config_text(const std::string& text) {
  return load_config_text_from(text, std::string());
}

bool configure_and_clean(const std::string& dir, DirectoryLock lock,
                         CleanupTally* tally) {
  return configure_and_clean(real_install_system(), dir, lock, tally);
}

bool configure_and_clean(const InstallSystem& system, const std::string& dir,
                         DirectoryLock lock, CleanupTally* tally) {
  if (!load_config_from(system, dir)) {
    log_message(LOG_ERROR, "xml parse error!");
    return false;
  }
  CleanupRules rules = cleanup_rules(system, dir, lock);
  CheckedDirectory checked = {&system, dir};
  rules.last_check = {still_stale, &checked};
  rules.tally = tally;
  if (!remove_stale_versions_in(system, dir, TargetInfo.path, TargetInfo.file,
                                rules)) {
    log_message(LOG_ERROR, "no exe files!");
    return false;
  }
  return true;
}

bool run_starter(int argc, char** argv, DirectoryLock lock) {
  log_message(LOG_INFO, "kivo runing...");
  log_identity();
  if (!begin_run_kind())
    return false;
  std::string directory;
  // Every path below starts from here: without it nothing may be touched.
  if (!get_module_directory(&directory)) {
    log_message(LOG_ERROR, "module path error!");
    return false;
  }
  // Our working directory must keep no version, nor count as one (a bare
  // drive is its working directory to Windows): the install directory is
  // ours from here on, the caller's is the program's.
  std::string caller_directory;
  const InstallSystem& system = real_install_system();
  const bool moved =
      system.change_directory(system.context, directory, &caller_directory);
  if (!moved)
    log_message(LOG_WARNING, "working directory not moved to:%s",
                directory.c_str());
  CleanupTally tally;
  bool cleaned = false;
  if (!configure_and_clean(directory, lock, &tally))
    return false;
  if (!finish_cleanup(tally, &cleaned))
    return cleaned;
  TargetInfo.params = platform_parameter_line(argc, argv);
  if (!TargetInfo.params.empty())
    log_message(LOG_INFO, "kivo param:%s",
                displayable_utf8(TargetInfo.params).c_str());
  const std::string target =
      join_path(join_path(directory, TargetInfo.path), TargetInfo.file);
  log_message(LOG_INFO, "app file:%s", target.c_str());
  if (!is_file(target)) {
    log_message(LOG_ERROR, "new app file not exists!");
    return false;
  }
  const std::string start_in =
      moved ? start_directory(caller_directory, target) : std::string();
  int error = 0;
  if (!platform_open(target, TargetInfo.params, start_in, &error)) {
    log_message(LOG_INFO, "app run error:%d", error);
    log_message(LOG_INFO, "app run error %d means:%s", error,
                platform_open_error_text(error));
    return false;
  }
  log_message(LOG_INFO, "app run...");
  return true;
}
