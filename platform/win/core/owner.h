// Who owns a file, a handle or a process on Windows, told by the owner's SID.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/core/userid.h"
#include "platform/core/windef.h"

namespace ovl::platform::win {

// A SID held in its own storage.
using Sid = std::vector<BYTE>;

// The user of the calling process's token.
const Sid& callerSid();
// The user of a token; nullopt when it cannot be read.
std::optional<Sid> tokenUserSid(HANDLE token);
// LocalSystem, S-1-5-18.
const Sid& localSystemSid();
// The SID's text form, "S-1-5-18"; empty for one that is not valid.
std::string sidText(const Sid& sid);
// The user of a process's token; nullopt when it cannot be opened.
std::optional<Sid> processUserSid(DWORD pid);
// The number of platform/core/userid.h for a SID: 0 for the machine's accounts, else its last part.
uid_t userIdOf(const Sid& sid);
// Whether a SID may be trusted as a peer: the caller's own user or a machine account.
bool trustedSid(const Sid& sid);

// Whether the file or folder (or the open handle) is owned by the caller's user or, when the caller
// is a machine account or an administrator, by the Administrators group.
bool ownedByCaller(const std::string& path);
bool handleOwnedByCaller(HANDLE h);

}  // namespace ovl::platform::win
