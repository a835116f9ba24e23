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

#include "peers/hwid/idtext.h"

namespace {

constexpr const char* kSources[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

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
  const std::string data = hwid::kPrefix + seed;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) return false;
  id = hwid::idText(digest);
  return true;
}

}  // namespace

// Fills the caller's zeroed buffer with the id as a NUL-terminated text; nonzero when it did.
extern "C" __attribute__((visibility("default"))) int GetHardWardID(char* buffer) {
  return hwid::fillId(buffer, hardwareId);
}
