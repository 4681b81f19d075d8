// SPDX-License-Identifier: Apache-2.0
// What parsing a kivo.xml costs, measured before the parser runs.
#ifndef KIVO_STARTER_CONFIG_BOUNDS_H_
#define KIVO_STARTER_CONFIG_BOUNDS_H_

#include <cstddef>

/// The two things whose cost TinyXML does not bound itself: how deep it
/// nests (one recursive call per open element) and how many attributes one
/// element has (each new one is checked against every earlier one).
struct ParserBounds {
  size_t depth;
  size_t attributes;
};

/// True when TinyXML, parsing the NUL-terminated |text| as UTF-8, opens no
/// more than |bounds.depth| elements inside one another and reads no more
/// than |bounds.attributes| attributes of any one element.  Comments, CDATA,
/// text, declarations and sibling elements cost neither.  |text| must be
/// followed by at least four more NULs, as the parser itself needs.
bool within_parser_bounds(const char* text, ParserBounds bounds);

#endif  // KIVO_STARTER_CONFIG_BOUNDS_H_
