// No service manager of Windows hands a program listening sockets: there are none to take.
#include "platform/core/listenfds.h"

namespace ovl::platform {

int takeHandedSockets() { return 0; }
int handedListeningSocket(const std::string&) { return -1; }

}  // namespace ovl::platform
