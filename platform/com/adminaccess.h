// Who may make a program's admin calls: root, the program's own user and the members of one group
// (its admin group) when one is named. The caller is the local server's client whose call the
// calling thread serves, as the kernel recorded it when the client connected.
#pragma once
#include <string>

namespace ovl::com {

// The caller of an admin call, for the log.
struct AdminCaller {
  std::string user;  // the user id
  unsigned long pid = 0;
};

class AdminAccess {
 public:
  // The admin group by name or number; false when there is no such group.
  bool setGroup(const std::string& name);
  bool hasGroup() const { return group_ >= 0; }
  // Whether the caller of the call that the calling thread serves may make admin calls; who names it.
  // A thread that serves no call has no caller, and is refused.
  bool admitsCaller(AdminCaller& who) const;
  // Whom the calls are for, for a refusal's message.
  static const char* rule() { return "root, this program's user and its admin group"; }
  // Lets only them reach the class objects this process registers for local servers: its socket is
  // for its user (and the admin group) alone.
  void guardClassEndpoints() const;

 private:
  long group_ = -1;
};

}  // namespace ovl::com
