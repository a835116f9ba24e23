#include "platform/com/combase.h"

namespace ovl::com {

void registerOpaqueInterface(REFIID) {}
void registerProxyFactory(REFIID, ProxyFactory) {}
void setLogHook(LogHook) {}
void setInlineCallFilter(InlineCallFilter) {}
void setServerCountHook(ServerCountHook) {}
bool suspendClassObjectsIfIdle() { return false; }

}  // namespace ovl::com
