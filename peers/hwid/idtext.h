// The hardware id's text on every system: the first 16 bytes of the digest as 36 uppercase
// hexadecimal digits and hyphens (8-4-4-4-12), and the export that hands it out.
#pragma once
#include <cstring>
#include <string>

namespace hwid {

inline constexpr char kPrefix[] = "ovl-hardware-id\n";
// The callers hand in at least 40 bytes; the id with its terminator never needs more.
inline constexpr std::size_t kMaxIdChars = 39;

inline std::string idText(const unsigned char* digest) {
  static const char hex[] = "0123456789ABCDEF";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(hex[digest[i] >> 4]);
    id.push_back(hex[digest[i] & 0x0F]);
  }
  return id;
}

// The body of GetHardWardID: fills the caller's zeroed buffer with the id as a NUL-terminated text;
// nonzero when it did.
template <class Make>
int fillId(char* buffer, Make hardwareId) {
  if (buffer == nullptr) return 0;
  std::string id;
  try {
    if (!hardwareId(id) || id.size() > kMaxIdChars) return 0;
  } catch (...) {
    return 0;
  }
  std::memcpy(buffer, id.c_str(), id.size() + 1);
  return 1;
}

}  // namespace hwid
