// COM of the system (see com.h), and the few settings of the process's COM that the code makes on
// every system.
#pragma once
#include "platform/com/com.h"

namespace ovl::com {
// An interface whose calls the system's marshaler carries by its registered type library or proxy;
// nothing more is needed here.
void registerOpaqueInterface(REFIID iid);
// A client's typed interfaces: the system builds their proxies from the registered type library.
using ProxyFactory = IUnknown* (*)(IDispatch* dispatchProxy);
void registerProxyFactory(REFIID iid, ProxyFactory factory);

// The system's COM writes no log lines of its own: the hook is kept and never called.
using LogHook = void (*)(int level, const char* text);
void setLogHook(LogHook hook);

// The system's RPC threads serve every call; there is no choice of thread to make.
using InlineCallFilter = bool (*)(REFCLSID clsid, DISPID dispid);
void setInlineCallFilter(InlineCallFilter filter);

// The local server's count of references from outside: its clients' strong connections
// (IExternalConnection) and locks, taken through addServerReference and releaseServerReference.
// The system's own count (CoAddRefServerProcess) suspends the class objects the moment it falls to
// zero, so a client that comes within the idle time would find no server; this one tells the hook
// instead. Once suspendClassObjectsIfIdle has suspended the class objects the count stays at zero:
// addServerReference then answers 0 and takes nothing.
using ServerCountHook = void (*)(bool idle);
void setServerCountHook(ServerCountHook hook);
ULONG addServerReference();
ULONG releaseServerReference();
bool suspendClassObjectsIfIdle();
}  // namespace ovl::com
