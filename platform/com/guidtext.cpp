// The registry text form of GUIDs, the same on every system.
#include "platform/com/guid.h"

#include <cstdio>

namespace ovl::com {

std::string formatGuid(REFGUID g) {
  // Two braces, four dashes and 32 digits make 38 characters, so 40 leaves room for the
  // terminating zero.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1), g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Does no bounds check, so pos + digits must lie within t; on failure out may hold a partial
// value. For "1F", out goes from 1 to (1 << 4) | 15 = 31.
bool readHex(const std::string& t, size_t pos, size_t digits, unsigned long long& out) {
  out = 0;
  for (size_t i = 0; i < digits; ++i) {
    int v = hexValue(t[pos + i]);
    if (v < 0) return false;
    out = (out << 4) | static_cast<unsigned>(v);
  }
  return true;
}
}  // namespace

// Length and punctuation are checked before any digit is read, which keeps each readHex call
// inside the string.
std::optional<GUID> parseGuid(const std::string& t) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-')
    return std::nullopt;
  GUID g{};
  unsigned long long v;
  if (!readHex(t, 1, 8, v)) return std::nullopt;
  g.Data1 = static_cast<DWORD>(v);
  if (!readHex(t, 10, 4, v)) return std::nullopt;
  g.Data2 = static_cast<WORD>(v);
  if (!readHex(t, 15, 4, v)) return std::nullopt;
  g.Data3 = static_cast<WORD>(v);
  // Data4 is read byte by byte in text order; the jump from 22 to 25 steps over the dash at 24.
  static const size_t pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!readHex(t, pos[i], 2, v)) return std::nullopt;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  return g;
}

}  // namespace ovl::com
