#include "platform/core/threads.h"

#include "platform/core/windef.h"

namespace ovl::platform {

// The stack a thread keeps for its own stack-overflow handler: room for the crash filter and the dump
// writer, which run there.
bool ensureAltSignalStack() {
  ULONG size = 64 * 1024;
  return SetThreadStackGuarantee(&size) != FALSE;
}

}  // namespace ovl::platform
