// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as the content of kivo.xml, loaded through
// load_config_text, from memory: the file reading around it is not what can
// go wrong with odd content.  Besides crashes, sanitizer reports and slow
// inputs, the loader must keep its promise about TargetInfo: untouched on
// failure, version, path and file all filled on success, params left alone
// either way.  And the walk that bounds the parser's work must never let
// through a text on which the parser goes deeper, or reads more attributes
// of one element, than the walk allowed.

#include <cstddef>
#include <cstdint>
#include <string>

#include <tinyxml.h>

#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "starter/config_bounds.h"
#include "starter/starter.h"

namespace {

bool same_record(const TargetRecord& a, const TargetRecord& b) {
  return a.version == b.version && a.path == b.path && a.file == b.file &&
         a.params == b.params;
}

// The deepest nesting and the most attributes of one element in the tree
// below |node|, |depth| deep.
void measure(const TiXmlNode* node, size_t depth, ParserBounds* most) {
  for (const TiXmlElement* element = node->FirstChildElement(); element;
       element = element->NextSiblingElement()) {
    size_t attributes = 0;
    for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next())
      ++attributes;
    most->depth = std::max(most->depth, depth + 1);
    most->attributes = std::max(most->attributes, attributes);
    measure(element, depth + 1, most);
  }
}

// The parser, run on |text| only when the walk lets it, stays within the
// walk's bounds; a failed parse keeps the tree it had built, so the check
// covers how far it got.
void check_bounds_hold(std::string text) {
  const ParserBounds bounds = {16, 16};
  text.append(4, '\0');
  if (!within_parser_bounds(text.c_str(), bounds))
    return;
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  ParserBounds most = {0, 0};
  measure(&document, 0, &most);
  // One element more than the walk counts may be in the tree: the one
  // whose start tag the parser was reading when it failed.
  check_invariant(most.depth <= bounds.depth + 1,
                  "the walk bounds the nesting");
  check_invariant(most.attributes <= bounds.attributes,
                  "the walk bounds the attributes of an element");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Values no kivo.xml in the corpus is likely to hold, so that a partial
  // update on failure shows.
  const TargetRecord sentinel = {"sentinel-version", "sentinel-path",
                                 "sentinel-file", "sentinel-params"};
  TargetInfo = sentinel;
  check_bounds_hold(text);
  if (load_config_text(text)) {
    check_invariant(!TargetInfo.version.empty() && !TargetInfo.path.empty() &&
                        !TargetInfo.file.empty(),
                    "success fills version, path and file");
    check_invariant(TargetInfo.params == sentinel.params,
                    "loading leaves params alone");
  } else {
    check_invariant(same_record(TargetInfo, sentinel),
                    "failure leaves TargetInfo untouched");
  }
  return 0;
}
