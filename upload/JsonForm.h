// The JSON texts of the statistics protocol, as the property-tree writers lay them out: every value
// a string, members in insertion order, four-space indentation, a final newline.
//
// Narrow form: a ptree of UTF-8 bytes; the writer passes every byte from 0x20 up unchanged.
// Wide form: a wptree whose characters are UTF-16 code units (wchar_t is 32 bits here, and the
// wide writer cannot write a unit above 0xFFFF); the writer escapes every unit above 0xFF as \uXXXX,
// so a character outside the BMP leaves as its surrogate pair. Its output is encoded as UTF-8.
#pragma once
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

namespace ZEL::json {

using boost::property_tree::ptree;
using boost::property_tree::wptree;

// Deepest nesting of objects and arrays that the readers accept.
inline constexpr int kMaxDepth = 64;

// Reading never throws: false, with the reader's error text, when the text is no JSON.
bool readNarrow(const std::string& text, ptree& out, std::string& error);
std::string writeNarrow(const ptree& tree);

// The text is UTF-8 (invalid sequences are skipped); the tree holds UTF-16 code units, also for
// characters that arrived as \u escapes.
bool readWide(const std::string& utf8, wptree& out, std::string& error);
std::string writeWide(const wptree& tree);

// UTF-8 to UTF-16 code units, one per wchar_t; invalid sequences are skipped.
std::wstring toUnits(const std::string& utf8);

// A string value in quotes, exactly as writeWide writes it, appended straight from its UTF-8 text:
// for messages built without a tree (the upload pass writes thousands of them).
void appendWideString(std::string& out, std::string_view utf8);
// UTF-16 code units (or whole code points) to UTF-8; a lone surrogate becomes U+FFFD.
std::string fromUnits(const std::wstring& units);

}  // namespace ZEL::json
