// SPDX-License-Identifier: Apache-2.0
#include "starter/starter.h"

#include <tinyxml.h>

#include <cstddef>
#include <string>

#include "installdir/installdir.h"
#include "log/log.h"
#include "platform/platform.h"
#include "starter/config_bounds.h"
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

// The UTF-8 form of |bytes|; false for malformed UTF-16.
bool utf8_text(const std::string& bytes, std::string* text) {
  return utf8_from_text_file(bytes, text);
}

// A missing attribute reads as empty.
std::string attribute(const TiXmlElement* element, const char* name) {
  const char* value = element->Attribute(name);
  return value ? value : "";
}

// Parses |bytes|, the content of kivo.xml.
bool parse_document(const std::string& bytes, TiXmlDocument* document) {
  std::string text;
  if (!utf8_text(bytes, &text))
    return false;
  // The parser steps over a whole UTF-8 sequence even where the text ends
  // inside one: the padding gives it terminators to land on.
  text.append(4, '\0');
  if (!within_parser_bounds(text.c_str(), kParserBounds))
    return false;
  document->Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  return !document->Error();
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
  std::string text;
  if (!platform_read_file(join_path(dir, "kivo.xml"), kMaxConfigBytes,
                          &text)) {
    log_message(LOG_ERROR, "load kivo config file fail!");
    return false;
  }
  return load_config_text(text);
}

bool load_config_text(const std::string& text) {
  TiXmlDocument document;
  if (!parse_document(text, &document)) {
    log_message(LOG_ERROR, "load kivo config file fail!");
    return false;
  }
  const TiXmlElement* root = document.FirstChildElement("KivoInfo");
  if (!root) {
    log_message(LOG_ERROR, "xml root element error!");
    return false;
  }
  const TiXmlElement* entry = root->FirstChildElement("VersionInfo");
  if (!entry) {
    log_message(LOG_ERROR, "xml root tag error!");
    return false;
  }
  const std::string version = attribute(entry, "Version");
  const std::string path = attribute(entry, "Path");
  const std::string file = attribute(entry, "File");
  const char* missing = path.empty()      ? "xml path attribute not exist!"
                        : version.empty() ? "xml version attribute not exist!"
                        : file.empty()    ? "xml file attribute not exist!"
                                          : nullptr;
  if (missing) {
    log_message(LOG_ERROR, "%s", missing);
    return false;
  }
  TargetInfo.file = file;
  TargetInfo.path = path;
  TargetInfo.version = version;
  return true;
}

bool run_starter(int argc, char** argv, DirectoryLock lock) {
  log_message(LOG_INFO, "kivo runing...");
  std::string directory;
  // Every path below starts from here: without it nothing may be touched.
  if (!get_module_directory(&directory)) {
    log_message(LOG_ERROR, "module path error!");
    return false;
  }
  if (!load_config()) {
    log_message(LOG_ERROR, "xml parse error!");
    return false;
  }
  // A run that cannot prove it is alone must not delete.
  const bool may_remove = lock == kLockTaken || lock == kLockTakenInSession;
  if (lock == kLockTakenInSession)
    log_message(LOG_WARNING, "install directory locked for this session only!");
  else if (lock == kLockBusy)
    log_message(LOG_WARNING, "install directory busy, nothing removed!");
  else if (lock == kLockFailed)
    log_message(LOG_WARNING, "install directory lock error, nothing removed!");
  if (!remove_stale_versions(TargetInfo.path, TargetInfo.file, may_remove)) {
    log_message(LOG_ERROR, "no exe files!");
    return false;
  }
  TargetInfo.params = platform_parameter_line(argc, argv);
  if (!TargetInfo.params.empty())
    log_message(LOG_INFO, "kivo param:%s",
                displayable_utf8(TargetInfo.params).c_str());
  const std::string target =
      join_path(join_path(directory, TargetInfo.path), TargetInfo.file);
  if (!is_file(target)) {
    log_message(LOG_ERROR, "new app file not exists!");
    return false;
  }
  int error = 0;
  if (!platform_open(target, TargetInfo.params, &error)) {
    log_message(LOG_INFO, "app run error:%d", error);
    return false;
  }
  log_message(LOG_INFO, "app run...");
  return true;
}
