// SPDX-License-Identifier: Apache-2.0
// A walk over kivo.xml that steps exactly as TinyXML 2.6 steps through it
// (the same landing points: the parser moves over a whole UTF-8 sequence and
// over a numeric character reference at once, and either can hide a '<' or a
// quote), counting open elements and the attributes of each one.  Wherever
// the parser stops, error or not, the walk stops too: nothing after that
// point is parsed.
#include "starter/config_bounds.h"

#include <tinyxml.h>

#include <cctype>
#include <cstring>

namespace {

bool is_white(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '\n' ||
         c == '\r';
}

// Every byte from 127 up counts as a letter.
bool is_letter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 127 || std::isalpha(byte) || c == '_';
}

bool is_name_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 127 || std::isalnum(byte) || c == '_' || c == '-' ||
         c == '.' || c == ':';
}

bool starts_with(const char* p, const char* prefix) {
  return std::strncmp(p, prefix, std::strlen(prefix)) == 0;
}

// ASCII letters in either case, as the parser matches "<?xml" and the
// declaration's attribute names.
bool starts_with_any_case(const char* p, const char* prefix) {
  for (; *prefix; ++p, ++prefix)
    if (!*p || std::tolower(static_cast<unsigned char>(*p)) != *prefix)
      return false;
  return true;
}

// Blanks, and the three byte-order-mark-like sequences the parser skips.
const char* skip_white(const char* p) {
  for (;;) {
    if (starts_with(p, "\xEF\xBB\xBF") || starts_with(p, "\xEF\xBF\xBE") ||
        starts_with(p, "\xEF\xBF\xBF"))
      p += 3;
    else if (*p && is_white(*p))
      ++p;
    else
      return p;
  }
}

// Past a numeric character reference at |p| ("&#"), which the parser takes
// to run to the next ';' and checks from there back to its 'x' or '#'; null
// where the parser fails.
const char* past_numeric_reference(const char* p) {
  const bool hex = p[2] == 'x';
  if (hex && !p[3])
    return nullptr;
  const char* end = std::strchr(p + (hex ? 3 : 2), ';');
  if (!end)
    return nullptr;
  for (const char* q = end - 1; *q != (hex ? 'x' : '#'); --q) {
    const auto byte = static_cast<unsigned char>(*q);
    if (!(hex ? std::isxdigit(byte) : std::isdigit(byte)))
      return nullptr;
  }
  return end + 1;
}

// Past one character of text or of an attribute value; null where the
// parser fails.  A named reference holds no markup, so one byte at a time
// lands where the parser lands.
const char* past_character(const char* p) {
  if (p[0] == '&' && p[1] == '#' && p[2])
    return past_numeric_reference(p);
  return p + TiXmlBase::utf8ByteTable[static_cast<unsigned char>(*p)];
}

// Past text up to the '<' that ends it (which is not passed); null where
// the parser fails, including text that runs to the end.
const char* past_text(const char* p) {
  while (p && *p && *p != '<')
    p = past_character(p);
  return p && *p && p[1] ? p : nullptr;
}

// Past a name, which starts with a letter; null when there is none.
const char* past_name(const char* p) {
  if (!is_letter(*p))
    return nullptr;
  while (*p && is_name_char(*p))
    ++p;
  return p;
}

// Past one attribute (name, '=', value quoted or not); null where the
// parser fails.
const char* past_attribute(const char* p) {
  p = past_name(p);
  if (!p || !*p)
    return nullptr;
  p = skip_white(p);
  if (*p != '=')
    return nullptr;
  p = skip_white(p + 1);
  if (!*p)
    return nullptr;
  if (*p == '\'' || *p == '"') {
    const char quote = *p++;
    while (p && *p && *p != quote)
      p = past_character(p);
    return p && *p ? p + 1 : p;
  }
  for (; *p && !is_white(*p) && *p != '/' && *p != '>'; ++p)
    if (*p == '\'' || *p == '"')
      return nullptr;
  return p;
}

// Past an XML declaration ("<?xml", any case); null where the parser stops
// in it.  Only its version, encoding and standalone are read as attributes.
const char* past_declaration(const char* p) {
  p += 5;
  while (p && *p) {
    if (*p == '>')
      return p + 1;
    p = skip_white(p);
    if (!*p)
      return nullptr;
    if (starts_with_any_case(p, "version") ||
        starts_with_any_case(p, "encoding") ||
        starts_with_any_case(p, "standalone")) {
      p = past_attribute(p);
    } else {
      while (*p && *p != '>' && !is_white(*p))
        ++p;
    }
  }
  return nullptr;
}

// Past |end| from |p|, or at the end of the text when it never comes.
const char* past(const char* p, const char* end) {
  const char* found = std::strstr(p, end);
  return found ? found + std::strlen(end) : p + std::strlen(p);
}

// The state of the walk at one element's start tag: its attributes are
// counted, and an element that is not empty ("/>") is entered.
struct Walk {
  ParserBounds bounds;
  size_t depth = 0;
  bool within = true;
};

// Past the start tag at |p|; null where the parser fails.
const char* past_start_tag(const char* p, Walk* walk) {
  // The parser skips blanks (and byte-order marks) before the name.
  p = past_name(skip_white(p + 1));
  size_t attributes = 0;
  while (p && *p) {
    p = skip_white(p);
    if (!*p)
      return nullptr;
    if (*p == '/')
      return p[1] == '>' ? p + 2 : nullptr;
    if (*p == '>') {
      walk->within = ++walk->depth <= walk->bounds.depth;
      return p + 1;
    }
    if (++attributes > walk->bounds.attributes) {
      walk->within = false;
      return nullptr;
    }
    p = past_attribute(p);
  }
  return nullptr;
}

// Past the node at |p| (which is at a '<'); null where the parser stops.
const char* past_node(const char* p, Walk* walk) {
  if (starts_with(p, "</")) {
    // Ends the open element, or the parser fails on it and stops: either
    // way nothing past it is deeper than the walk says.  Outside every
    // element it is skipped like any unknown markup.
    if (walk->depth > 0)
      --walk->depth;
    return past(p, ">");
  }
  if (starts_with_any_case(p, "<?xml"))
    return past_declaration(p);
  // The end is looked for after the opening: "<!-->" is no whole comment.
  if (starts_with(p, "<!--"))
    return past(p + 4, "-->");
  if (starts_with(p, "<![CDATA["))
    return past(p + 9, "]]>");
  if (is_letter(p[1]))
    return past_start_tag(p, walk);
  return past(p, ">");  // "<!DOCTYPE", "<?pi", "< x" and the like
}

}  // namespace

bool within_parser_bounds(const char* text, ParserBounds bounds) {
  Walk walk = {bounds};
  const char* p = skip_white(text);
  while (walk.within && p && *p) {
    if (*p != '<' && walk.depth == 0)
      break;  // the parser reads no text outside the elements
    p = *p == '<' ? past_node(p, &walk) : past_text(p);
    if (p)
      p = skip_white(p);
  }
  return walk.within;
}
