#include "platform/com/combase.h"

namespace ovl::com {

void registerOpaqueInterface(REFIID) {}

}  // namespace ovl::com
