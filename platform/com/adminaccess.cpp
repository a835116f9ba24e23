#include "platform/com/adminaccess.h"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/com/combase.h"

namespace ovl::com {

bool AdminAccess::setGroup(const std::string& name) {
  if (!name.empty() && name.size() <= 10 && name.find_first_not_of("0123456789") == std::string::npos) {
    const long gid = std::strtol(name.c_str(), nullptr, 10);
    if (gid <= 0x7fffffff) {
      group_ = gid;
      return true;
    }
  }
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found) return false;
  group_ = static_cast<long>(found->gr_gid);
  return true;
}

bool AdminAccess::admitsCaller(AdminCaller& who) const {
  CallerIdentity id;
  const bool known = queryCaller(id);
  who.user = std::to_string(id.uid);
  who.pid = static_cast<unsigned long>(id.pid);
  if (!known) return false;
  if (id.uid == 0 || id.uid == ::geteuid()) return true;
  if (group_ < 0) return false;
  const auto gid = static_cast<unsigned>(group_);
  if (id.gid == gid) return true;
  for (unsigned g : id.groups)
    if (g == gid) return true;
  return false;
}

void AdminAccess::guardClassEndpoints() const {
  EndpointAccess access;
  access.mode = group_ >= 0 ? 0660 : 0600;
  access.group = group_;
  setEndpointAccess(access);
}

}  // namespace ovl::com
