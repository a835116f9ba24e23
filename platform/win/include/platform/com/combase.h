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

// The server's count of objects and locks, kept by the system (CoAddRefServerProcess,
// CoReleaseServerProcess). The system tells no one when it falls to zero, so the hook is never
// called and the server is never found idle here: a plain local server ends with its session.
using ServerCountHook = void (*)(bool idle);
void setServerCountHook(ServerCountHook hook);
bool suspendClassObjectsIfIdle();
}  // namespace ovl::com
