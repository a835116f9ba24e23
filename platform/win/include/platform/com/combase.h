// COM of the system (see com.h), and the few settings of the process's COM that the code makes on
// every system.
#pragma once
#include "platform/com/com.h"

namespace ovl::com {
// An interface whose calls the system's marshaler carries by its registered type library or proxy;
// nothing more is needed here.
void registerOpaqueInterface(REFIID iid);
}  // namespace ovl::com
