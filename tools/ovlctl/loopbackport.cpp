#include "tools/ovlctl/loopbackport.h"

#include "platform/core/loopback.h"
#include "platform/registry/registry.h"
#include "sysinfo/Regkey.h"

namespace ovlctl {

unsigned publishedPort() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD type = 0, value = 0, size = sizeof value;
  LONG rc = RegQueryValueExA(key, "port", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return 0;
  return value >= 1 && value <= 65535 ? value : 0;
}

std::string distrustedListener(int fd, unsigned port, bool callerToo, UnknownOwner unknown) {
  const auto owner = ovl::platform::loopbackPeerOwner(fd);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (!owner) {
    if (unknown == UnknownOwner::Trusted) return {};
    return "the owner of the listener on " + where +
           " cannot be told (the system's table of TCP connections names no process for it" +
           (unknown == UnknownOwner::RefusedUnlessTold ? "; --trust-unknown-owner sends all the same)"
                                                        : "), so it is not taken for the service");
  }
  if (*owner == 0 || (callerToo && ovl::platform::loopbackOwnerTrusted(owner))) return {};
  return "the listener on " + where + " belongs to user " + std::to_string(*owner) +
         (callerToo ? ", neither root nor you" : ", not root: it is not the service");
}

}  // namespace ovlctl
