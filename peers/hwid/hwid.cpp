// libhwid.so: the hardware id of this machine for the programs that load it.
//
// The id is derived from the machine id (/etc/machine-id, else /var/lib/dbus/machine-id, else the
// host name) through SHA-256 with a fixed prefix, so the machine id itself never leaves the machine
// while the result stays the same for as long as the machine keeps its identity. It is written as
// 36 uppercase hexadecimal digits and hyphens (8-4-4-4-12).
#include <openssl/evp.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr const char* kSources[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
constexpr char kPrefix[] = "ovl-hardware-id\n";
// The callers hand in at least 40 bytes; the id with its terminator never needs more.
constexpr std::size_t kMaxIdChars = 39;

std::string trimmed(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

std::string machineIdentity() {
  for (const char* path : kSources) {
    std::ifstream f(path);
    std::string line;
    if (f && std::getline(f, line) && !(line = trimmed(line)).empty()) return line;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string("host:") + host;
  return {};
}

bool hardwareId(std::string& id) {
  const std::string seed = machineIdentity();
  if (seed.empty()) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string data = kPrefix + seed;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) return false;
  static const char hex[] = "0123456789ABCDEF";
  id.clear();
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(hex[digest[i] >> 4]);
    id.push_back(hex[digest[i] & 0x0F]);
  }
  return id.size() <= kMaxIdChars;
}

}  // namespace

// Fills the caller's zeroed buffer with the id as a NUL-terminated text; nonzero when it did.
extern "C" __attribute__((visibility("default"))) int GetHardWardID(char* buffer) {
  if (buffer == nullptr) return 0;
  std::string id;
  try {
    if (!hardwareId(id)) return 0;
  } catch (...) {
    return 0;
  }
  std::memcpy(buffer, id.c_str(), id.size() + 1);
  return 1;
}
