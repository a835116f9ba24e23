#include "upload/JsonForm.h"

#include <array>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "platform/core/utf.h"

namespace ZEL::json {

namespace {

bool isHigh(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Adds one unit, or a surrogate pair from 0x10000 up. U+1F600 less 0x10000 is 0xF600; its upper
// bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
void appendUnits(std::wstring& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<wchar_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 | (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 | (cp & 0x3FF)));
  }
}

// The next code point of a UTF-8 text at i, and i moved past what was read; false for an invalid or
// cut-short sequence, which is skipped.
bool nextCodePoint(const unsigned char* s, std::size_t n, std::size_t& i, char32_t& cp) {
  const unsigned char b = s[i];
  int trail = 0;
  char32_t min = 0;
  if (b < 0x80) {
    cp = b;
    ++i;
    return true;
  } else if ((b & 0xE0) == 0xC0) {
    trail = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    trail = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    trail = 3, cp = b & 0x07, min = 0x10000;
  } else {
    ++i;  // a stray trailing byte or an invalid lead byte
    return false;
  }
  std::size_t j = i + 1;
  for (; j < n && j <= i + trail && (s[j] & 0xC0) == 0x80; ++j) cp = (cp << 6) | (s[j] & 0x3F);
  const bool whole = j == i + 1 + trail;  // else cut short: what was read is skipped
  i = j;
  return whole && cp >= min && cp <= 0x10FFFF && !isHigh(cp) && !isLow(cp);
}

// The ASCII characters that the writers pass through unescaped.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '/' && c != '\\';
  return t;
}();

// The wide reader joins an escaped surrogate pair into one code point; split it again so that
// the writer sees only code units.
std::wstring splitWide(const std::wstring& s) {
  std::wstring out;
  out.reserve(s.size());
  for (wchar_t c : s) appendUnits(out, static_cast<char32_t>(c));
  return out;
}

// Rebuilds the tree with keys and values split and the members in their order. The recursion is
// bounded because readWide has already refused deep texts.
wptree toCodeUnits(const wptree& tree) {
  wptree out(splitWide(tree.data()));
  for (const auto& child : tree) out.push_back({splitWide(child.first), toCodeUnits(child.second)});
  return out;
}

// The reader descends recursively; a document nested deeper than any message of the protocol is
// refused before it is read.
template <class Ch>
bool tooDeep(const std::basic_string<Ch>& text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (Ch c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets inside strings are not counted.
      if (escaped) escaped = false;
      else if (c == Ch('\\')) escaped = true;
      else if (c == Ch('"')) inString = false;
    } else if (c == Ch('"')) {
      inString = true;
    } else if (c == Ch('{') || c == Ch('[')) {
      if (++depth > kMaxDepth) return true;
    } else if (c == Ch('}') || c == Ch(']')) {
      --depth;
    }
  }
  return false;
}

}  // namespace

bool readNarrow(const std::string& text, ptree& out, std::string& error) {
  try {
    if (tooDeep(text)) {
      error = "<string>: nesting too deep";
      return false;
    }
    std::istringstream in(text);
    ptree tree;
    boost::property_tree::read_json(in, tree);
    out.swap(tree);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

std::string writeNarrow(const ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}

bool readWide(const std::string& utf8, wptree& out, std::string& error) {
  try {
    std::wstring units = toUnits(utf8);
    if (tooDeep(units)) {
      error = "<string>: nesting too deep";
      return false;
    }
    std::wistringstream in(units);
    wptree tree;
    boost::property_tree::read_json(in, tree);
    wptree converted = toCodeUnits(tree);
    out.swap(converted);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

std::string writeWide(const wptree& tree) {
  std::wostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return fromUnits(out.str());
}

std::wstring toUnits(const std::string& utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  char32_t cp = 0;
  for (std::size_t i = 0; i < n;)
    if (nextCodePoint(s, n, i, cp)) appendUnits(out, cp);
  return out;
}

void appendWideString(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto unit = [&out](char32_t u) {
    const char e[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF], kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
    out.append(e, sizeof e);
  };
  out.push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t plain = i;
    while (plain < n && kPlain[s[plain]]) ++plain;
    out.append(utf8.data() + i, plain - i);
    if ((i = plain) == n) break;
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      const char* e = nullptr;
      switch (b) {
        case '\b': e = "\\b"; break;
        case '\f': e = "\\f"; break;
        case '\n': e = "\\n"; break;
        case '\r': e = "\\r"; break;
        case '\t': e = "\\t"; break;
        case '/': e = "\\/"; break;
        case '"': e = "\\\""; break;
        case '\\': e = "\\\\"; break;
        default: unit(b); continue;
      }
      out.append(e, 2);
      continue;
    }
    char32_t cp = 0;
    if (!nextCodePoint(s, n, i, cp)) continue;
    if (cp <= 0xFF) {
      // The wide writer lets these units through, and they leave as their two UTF-8 bytes.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      unit(cp);
    } else {
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    }
  }
  out.push_back('"');
}

std::string fromUnits(const std::wstring& units) {
  std::u16string utf16;
  utf16.reserve(units.size());
  // Splitting comes first because the cast keeps 16 bits: a whole U+1F600 would turn into U+F600.
  for (wchar_t c : splitWide(units)) utf16.push_back(static_cast<char16_t>(c));
  return ovl::platform::utf16ToUtf8(utf16);
}

}  // namespace ZEL::json
