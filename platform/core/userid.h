// The number a user is told by: the Unix user id.
#pragma once
#include <sys/types.h>
#include <unistd.h>

namespace ovl::platform {
// Whether the caller acts as the machine's administrator, as the service does: root.
inline bool callerIsAdministrator() { return ::geteuid() == 0; }
}  // namespace ovl::platform
