#include "platform/com/adminaccess.h"

#include <sddl.h>

namespace ovl::com {

namespace {

using platform::win::Sid;

// CheckTokenMembership takes an impersonation token; a primary one is duplicated as such first.
bool tokenHasGroup(HANDLE token, const Sid& group) {
  BOOL member = FALSE;
  auto* sid = const_cast<BYTE*>(group.data());
  if (CheckTokenMembership(token, sid, &member)) return member != FALSE;
  HANDLE dup = nullptr;
  if (!DuplicateToken(token, SecurityIdentification, &dup)) return false;
  const bool ok = CheckTokenMembership(dup, sid, &member) && member;
  CloseHandle(dup);
  return ok;
}

}  // namespace

AdminAccess::AdminAccess() : own_(platform::win::callerSid()) {}
AdminAccess::AdminAccess(Sid ownUser) : own_(std::move(ownUser)) {}

bool AdminAccess::setGroup(const std::string& name) {
  if (name.empty()) return false;
  if (name.size() > 2 && (name[0] == 'S' || name[0] == 's') && name[1] == '-') {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidA(name.c_str(), &sid)) return false;
    const auto* p = static_cast<const BYTE*>(sid);
    group_.assign(p, p + GetLengthSid(sid));
    LocalFree(sid);
    return !group_.empty();
  }
  // A group's name, local or of the domain; a user's name is no group.
  BYTE buf[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buf;
  char domain[256];
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use{};
  if (!LookupAccountNameA(nullptr, name.c_str(), buf, &size, domain, &domainSize, &use)) return false;
  if (use != SidTypeGroup && use != SidTypeWellKnownGroup && use != SidTypeAlias) return false;
  group_.assign(buf, buf + GetLengthSid(buf));
  return true;
}

bool AdminAccess::admitsCaller(AdminCaller& who) const {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &token)) {
    who.user = "(not impersonated)";
    return false;
  }
  const bool ok = admits(token, who);
  CloseHandle(token);
  return ok;
}

bool AdminAccess::admits(HANDLE token, AdminCaller& who) const {
  const auto user = platform::win::tokenUserSid(token);
  who.user = user && !user->empty() ? platform::win::sidText(*user) : "(unknown)";
  if (!user || user->empty()) return false;
  if (*user == platform::win::localSystemSid() || (!own_.empty() && *user == own_)) return true;
  return !group_.empty() && tokenHasGroup(token, group_);
}

std::vector<Sid> AdminAccess::grantees() const {
  std::vector<Sid> out{platform::win::localSystemSid()};
  if (!own_.empty() && own_ != out[0]) out.push_back(own_);
  if (!group_.empty()) out.push_back(group_);
  return out;
}

}  // namespace ovl::com
