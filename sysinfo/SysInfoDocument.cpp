/*
 * Turns hardware figures into display texts with units, and a description into a digest text; the
 * functions keep no state.
 */
#include "sysinfo/SysInfoDocument.h"

#include <clocale>
#include <cstdio>

#include <boost/uuid/detail/sha1.hpp>

namespace ZEL {

std::string doubleText(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", 17, value);
  return buf;
}

// For example, 1536 gives 1536 / 1024 = "1.5GB" and 1024 gives "1GB", since %g drops trailing
// zeros.
std::string videoMemoryText(std::uint32_t mib) {
  if (mib < 1024) return std::to_string(mib) + "MB";
  return doubleText(static_cast<double>(mib) / 1024.0) + "GB";
}

std::string diskSizeText(std::uint64_t gib) {
  if (gib < 1024) return std::to_string(gib) + "GB";
  return doubleText(static_cast<double>(gib) / 1024.0) + "TB";
}

std::string cpuFrequencyText(std::int32_t mhz) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2f%s", static_cast<double>(mhz) / 1000.0, "GHz");
  return buf;
}

std::string sysInfoChecksum(const std::string& text) {
  if (text.empty()) return {};
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(text.data(), text.size());
  boost::uuids::detail::sha1::digest_type words;
  sha.get_digest(words);
  std::string out;
  // The words are not padded, so the length varies and the text can be compared but not split back
  // into words.
  for (unsigned w : words) out += std::to_string(w);
  return out;
}

}  // namespace ZEL
