// Who may make a program's admin calls on Windows: LocalSystem, the program's own user and the
// members of one group (its admin group) when one is named. The caller is told by its token: the
// token of the client that the calling thread impersonates, or one handed in.
#pragma once
#include <string>
#include <vector>

#include "platform/core/windef.h"
#include "platform/win/core/owner.h"

namespace ovl::com {

// The caller of an admin call, for the log.
struct AdminCaller {
  std::string user;  // the user's SID, "S-1-5-21-..."
  unsigned long pid = 0;
};

class AdminAccess {
 public:
  // The program's own user is the user of its process's token.
  AdminAccess();
  // Another user stands for the program's own; for the tests, which run as one user.
  explicit AdminAccess(platform::win::Sid ownUser);

  // The admin group by a group's name or its SID ("S-1-5-32-544"); false when there is no such group.
  bool setGroup(const std::string& name);
  bool hasGroup() const { return !group_.empty(); }
  // Whether the client that the calling thread impersonates may make admin calls; who names it. A
  // thread that impersonates no one is refused: COM calls are not impersonated, so the admin calls
  // are served through the admin pipe alone.
  bool admitsCaller(AdminCaller& who) const;
  // Whether the user of the token may (an impersonation token, or a primary one) make admin calls.
  bool admits(HANDLE token, AdminCaller& who) const;
  // Whom the calls are for, for a refusal's message.
  static const char* rule() { return "LocalSystem, this program's user and its admin group"; }
  // The system's COM guards its class objects by their AppID's permissions; nothing to do here.
  void guardClassEndpoints() const {}
  // The SIDs the admin calls are for, to build an object's access list: LocalSystem, the own user
  // and the group when there is one.
  std::vector<platform::win::Sid> grantees() const;

 private:
  platform::win::Sid own_;
  platform::win::Sid group_;
};

}  // namespace ovl::com
