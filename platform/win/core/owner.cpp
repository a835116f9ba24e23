#include "platform/win/core/owner.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>

namespace ovl::platform::win {

namespace {

Sid copySid(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return {};
  const auto* p = static_cast<const BYTE*>(sid);
  return Sid(p, p + GetLengthSid(sid));
}

}  // namespace

std::optional<Sid> tokenUserSid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0 || size > 65536) return std::nullopt;
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return std::nullopt;
  return copySid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

const Sid& localSystemSid() {
  static const Sid sid = [] {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    return CreateWellKnownSid(WinLocalSystemSid, nullptr, buf, &size) ? copySid(buf) : Sid{};
  }();
  return sid;
}

std::string sidText(const Sid& sid) {
  char* text = nullptr;
  if (sid.empty() || !IsValidSid(const_cast<BYTE*>(sid.data())) ||
      !ConvertSidToStringSidA(const_cast<BYTE*>(sid.data()), &text))
    return {};
  std::string s = text;
  LocalFree(text);
  return s;
}

namespace {

bool equalSid(const Sid& a, PSID b) {
  return !a.empty() && b != nullptr && IsValidSid(b) && EqualSid(const_cast<BYTE*>(a.data()), b);
}

// LocalSystem, LocalService and NetworkService: S-1-5-18, -19, -20.
bool machineAccount(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid) || *GetSidSubAuthorityCount(sid) != 1) return false;
  const SID_IDENTIFIER_AUTHORITY* auth = GetSidIdentifierAuthority(sid);
  const BYTE nt[6] = {0, 0, 0, 0, 0, 5};
  if (std::memcmp(auth->Value, nt, 6) != 0) return false;
  const DWORD rid = *GetSidSubAuthority(sid, 0);
  return rid >= 18 && rid <= 20;
}

bool isAdministrators(PSID sid) { return sid != nullptr && IsValidSid(sid) && IsWellKnownSid(sid, WinBuiltinAdministratorsSid); }

bool callerIsAdmin() {
  static const bool admin = [] {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    BOOL member = FALSE;
    return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buf, &size) &&
           CheckTokenMembership(nullptr, buf, &member) && member;
  }();
  return admin;
}

bool ownerIsCallers(PSID owner) {
  if (equalSid(callerSid(), owner)) return true;
  return callerIsAdministrator() && (isAdministrators(owner) || machineAccount(owner));
}

}  // namespace

const Sid& callerSid() {
  static const Sid sid = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return Sid{};
    auto s = tokenUserSid(token);
    CloseHandle(token);
    return s ? *s : Sid{};
  }();
  return sid;
}

std::optional<Sid> processUserSid(DWORD pid) {
  if (pid == GetCurrentProcessId()) return callerSid();
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  HANDLE token = nullptr;
  std::optional<Sid> sid;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    sid = tokenUserSid(token);
    CloseHandle(token);
  }
  CloseHandle(process);
  if (sid && sid->empty()) return std::nullopt;
  return sid;
}

uid_t userIdOf(const Sid& sid) {
  auto* p = const_cast<BYTE*>(sid.data());
  if (sid.empty() || !IsValidSid(p) || machineAccount(p)) return 0;
  const UCHAR n = *GetSidSubAuthorityCount(p);
  return n == 0 ? 0 : static_cast<uid_t>(*GetSidSubAuthority(p, n - 1));
}

bool trustedSid(const Sid& sid) {
  return !sid.empty() && (sid == callerSid() || machineAccount(const_cast<BYTE*>(sid.data())));
}

bool ownedByCaller(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS)
    return false;
  const bool own = ownerIsCallers(owner);
  LocalFree(sd);
  return own;
}

bool handleOwnedByCaller(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  const bool own = ownerIsCallers(owner);
  LocalFree(sd);
  return own;
}

}  // namespace ovl::platform::win

namespace ovl::platform {
bool callerIsAdministrator() {
  return win::machineAccount(const_cast<BYTE*>(win::callerSid().data())) || win::callerIsAdmin();
}
}  // namespace ovl::platform
