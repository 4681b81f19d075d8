// SPDX-License-Identifier: Apache-2.0
#include "starter/config_bounds.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <string>

#include "testing/repeated_text.h"

namespace {

// Each limit sits on the boundary the cases probe: 256 nested elements or 256 attributes are still
// within, and 257 of either is not.
const ParserBounds kBounds = {256, 256};

// " a0=V a1=V ...": |count| attributes of distinct names, each the value V.
std::string attributes(int count, const std::string& value) {
  std::string text;
  // With count 2 and value "''" this builds " a0='' a1=''"; the distinct names matter because the
  // parser checks each new attribute against the earlier ones.
  for (int i = 0; i < count; ++i)
    text += " a" + std::to_string(i) + "=" + value;
  return text;
}

bool within(std::string text) {
  // The walk, like the parser, may read up to four bytes past the text's end, so four extra NULs
  // must follow the terminator the string already has.
  text.append(4, '\0');
  return within_parser_bounds(text.c_str(), kBounds);
}

// How deep the parser actually went, and the most attributes it gave one
// element, read from the tree it built (a failed parse keeps what it had).
ParserBounds parsed(std::string text) {
  // The parser gets the same four trailing NULs as the walk, so both read exactly the same bytes.
  text.append(4, '\0');
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  // A text in which no element was built, such as one that is only a comment, reports zero depth
  // and zero attributes.
  ParserBounds most = {0, 0};
  struct Walker {
    // Only element children count: comments, text and declarations are skipped. For "<a><b
    // x='1'/></a>" the walk reaches depth 2, and the most attributes on one element is 1.
    static void walk(const TiXmlNode* node, size_t depth, ParserBounds* most) {
      for (const TiXmlNode* child = node->FirstChild(); child;
           child = child->NextSibling()) {
        const TiXmlElement* element = child->ToElement();
        if (!element)
          continue;
        size_t attributes = 0;
        for (const TiXmlAttribute* a = element->FirstAttribute(); a;
             a = a->Next())
          ++attributes;
        most->depth = std::max(most->depth, depth + 1);
        most->attributes = std::max(most->attributes, attributes);
        walk(child, depth + 1, most);
      }
    }
  };
  Walker::walk(&document, 0, &most);
  return most;
}

struct BoundsCase {
  const char* name;
  std::string text;
  bool within;
};

TEST(ParserBounds, CountsWhatTheParserReadsAndNothingElse) {
  const std::string entry =
      "<VersionInfo Version='1.0.0.5' Path='1.0.0.5' File='app.exe'/>";
  const std::string valid = "<KivoInfo>" + entry + "</KivoInfo>";
  // Each case is judged twice: by the walk's verdict, and by the tree TinyXML actually built from
  // the same text.
  const BoundsCase cases[] = {
      {"typical", valid, true},
      {"rules of '=' in a comment",
       "<!--\n" + repeat(std::string(72, '=') + "\n", 4) + "-->" + valid,
       true},
      {"commented-out history",
       "<KivoInfo>" + repeat("<!-- " + entry + " -->\n", 300) + entry +
           "</KivoInfo>",
       true},
      {"markup in CDATA", "<KivoInfo><![CDATA[" + repeat("<a x=1>", 400) +
                              "]]>" + entry + "</KivoInfo>",
       true},
      {"a thousand siblings",
       "<KivoInfo>" + repeat("<a b='1'></a>", 1000) + entry + "</KivoInfo>",
       true},
      {"nested 256 deep", repeat("<a>", 256) + repeat("</a>", 256), true},
      {"nested 257 deep", repeat("<a>", 257) + repeat("</a>", 257), false},
      {"nested 257 deep, never closed", repeat("<a>", 257), false},
      {"256 attributes", "<a " + attributes(256, "''") + "/>", true},
      {"257 attributes, unquoted", "<a" + attributes(257, "1") + "/>", false},
      {"text outside the elements ends the parse",
       "<a/>x" + repeat("<a>", 300), true},
      {"an end tag outside the elements is skipped",
       repeat("</a>", 300) + repeat("<a>", 300), false},
      // Each of these hides an end tag from a walk that does not step as
      // the parser does, so the parser nests 300 deep.
      {"end tag inside a UTF-8 sequence", repeat("<a>\xE0</a>", 300), false},
      {"end tag inside a hexadecimal reference",
       repeat("<a>&#x</a>x;", 300), false},
      {"end tag inside a decimal reference", repeat("<a>&#</a>#;", 300),
       false},
      {"end tag inside a comment opened by <!-->",
       repeat("<a><!--></a>-->", 300), false},
      {"end tag in a quoted declaration value",
       repeat("<a><?xml version='></a>'?>", 300), false},
      {"end tag in a quoted attribute value", repeat("<a b='</a>'>", 300),
       false},
      {"end tag in a value past a UTF-8 sequence",
       repeat("<a b='\xE0'></a>'>", 300), false},
  };
  for (const BoundsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(within(c.text), c.within);
    // The walk agrees with the parser about every case.
    const ParserBounds reached = parsed(c.text);
    // A failed parse keeps the elements it had already opened, so an unclosed nesting 257 deep
    // still reports depth 257 and falls outside the bounds, as the walk says.
    EXPECT_EQ(reached.depth <= kBounds.depth &&
                  reached.attributes <= kBounds.attributes,
              c.within)
        << reached.depth << " deep, " << reached.attributes << " attributes";
  }
}

}  // namespace
