#include "platform/core/readiness.h"

#include "platform/core/windef.h"

namespace ovl::platform {

unsigned long currentProcessId() { return GetCurrentProcessId(); }

// A program that COM or a user starts has no manager to tell; a service tells its own through its
// status (SetServiceStatus).
void notifyServiceReady() {}

}  // namespace ovl::platform
