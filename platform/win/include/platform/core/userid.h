// The number a user is told by: the last part (the relative id) of the user's SID, and 0 for the
// machine's own accounts (LocalSystem), which stand where root stands on Unix.
#pragma once
#include <cstdint>

using uid_t = std::uint32_t;

namespace ovl::platform {
// Whether the caller acts as the machine's administrator, as the service does: a machine account
// or a member of the Administrators group.
bool callerIsAdministrator();
}  // namespace ovl::platform
