// COM: apartments, process security, class objects of a local server, and activation.
//
// A class object registered for CLSCTX_LOCAL_SERVER listens on a Unix socket
// "{CLSID}.sock": in comEndpointDir() (machine-wide, a root-owned 0755 folder) or, for a class registered
// under HKEY_CURRENT_USER\Software\Classes, in the user's own endpoint folder (userComEndpointDir()).
// Calls travel as IDispatch invocations by DISPID and are served on a pool of threads (multithreaded
// apartment). A client that disconnects releases its references.
#pragma once
#include <string>
#include <vector>

#include "platform/com/comerror.h"
#include "platform/com/guid.h"
#include "platform/com/oleauto.h"
#include "platform/com/unknwn.h"

enum COINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
  COINIT_SPEED_OVER_MEMORY = 0x8,
};

enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_ALL = 0x17,
};

enum REGCLS : DWORD {
  REGCLS_SINGLEUSE = 0,
  REGCLS_MULTIPLEUSE = 1,
  REGCLS_MULTI_SEPARATE = 2,
  REGCLS_SUSPENDED = 4,
};

constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
constexpr DWORD EOAC_NONE = 0;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;

using PSECURITY_DESCRIPTOR = void*;
struct SOLE_AUTHENTICATION_SERVICE;

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(LPVOID pvReserved);  // apartment-threaded
void CoUninitialize();

// Accepted once per process (RPC_E_TOO_LATE afterwards); the arguments are recorded.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE* asAuthSvc,
                             void* pReserved1, DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                             DWORD dwCapabilities, void* pReserved3);

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
HRESULT CoResumeClassObjects();
HRESULT CoSuspendClassObjects();
// The server's count of objects and locks (every reference a client holds, IClassFactory::LockServer).
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();

// CLSCTX_LOCAL_SERVER: connects to the running server's class object, or starts the registered
// LocalServer32 with "-Embedding" and waits for it. CLSCTX_INPROC_SERVER: a class object this process
// registered for CLSCTX_INPROC_SERVER.
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv);
// HKEY_CLASSES_ROOT\ProgID\CLSID, following CurVer for a version-independent ProgID.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);

LPVOID CoTaskMemAlloc(size_t cb);
void CoTaskMemFree(LPVOID pv);

namespace ovl::com {

// Where the stand-in's own log lines go (level 2 information, 3 warning, 4 error). Default: stderr.
using LogHook = void (*)(int level, const char* text);
void setLogHook(LogHook hook);

// Told when the server's count of objects and locks falls to zero (idle = true) and when it rises
// from zero again (idle = false). Called on the thread that changed the count, without locks held.
using ServerCountHook = void (*)(bool idle);
void setServerCountHook(ServerCountHook hook);
ULONG serverProcessCount();
// A reference to the server from outside it that the server's own code takes: a lock
// (IClassFactory::LockServer) or a client's strong connection (IExternalConnection). Here the same
// count as CoAddRefServerProcess and CoReleaseServerProcess.
ULONG addServerReference();
ULONG releaseServerReference();
// Suspends the class objects only if the count is zero at this moment (no activation can slip in
// between the test and the suspension). The idle monitor calls it before ending the process.
bool suspendClassObjectsIfIdle();

// Calls that may be served on the thread that read them: a call for which this answers true is
// invoked at once on the connection's I/O thread (no hand-over to a pool thread and back), so it
// must never wait for long (no disk, no network, no lock held across either). Others, and every
// activation, go to the pool. A Names request asks with DISPID_UNKNOWN. Without a filter every
// call goes to the pool.
using InlineCallFilter = bool (*)(REFCLSID clsid, DISPID dispid);
void setInlineCallFilter(InlineCallFilter filter);

// A client's typed interfaces over a local server: a proxy object for iid built over the generic
// IDispatch proxy that carries the calls (it takes its own reference on dispatchProxy). Interfaces
// without a registered proxy are refused with E_NOINTERFACE, except IUnknown and IDispatch.
using ProxyFactory = IUnknown* (*)(IDispatch* dispatchProxy);
void registerProxyFactory(REFIID iid, ProxyFactory factory);
// An interface a client only creates and releases (no methods beyond IUnknown are called through it).
void registerOpaqueInterface(REFIID iid);

// A class installed on the machine as an in-process server (a library the system registers, as
// InprocServer32 names it on Windows): CoCreateInstance and CoGetClassObject with
// CLSCTX_INPROC_SERVER find it in every apartment of the process after the class objects the
// process registered itself. The factory is kept (one reference) for the life of the process.
void installInprocServer(REFCLSID clsid, IClassFactory* factory);

// The arguments CoInitializeSecurity recorded.
struct SecuritySettings {
  bool set = false;
  LONG cAuthSvc = 0;
  DWORD authnLevel = 0;
  DWORD impLevel = 0;
  DWORD capabilities = 0;
  bool hasSecurityDescriptor = false;
};
SecuritySettings processSecurity();

// Who may connect to the endpoints of the class objects this process registers from now on. By
// default every local user (mode 0666): a class that serves applications must be reachable by all.
// A server whose calls are for its own user and root only sets 0600; 0660 with a group lets that
// group's members in too. The owner of the socket is the process's effective user.
struct EndpointAccess {
  unsigned mode = 0666;
  long group = -1;  // a group id, -1: the process's own
};
void setEndpointAccess(const EndpointAccess& access);

// The client whose call the calling thread serves, as the kernel recorded it when the client
// connected: its user id, primary group, supplementary groups and process id.
struct CallerIdentity {
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<unsigned> groups;
  int pid = 0;
};
// False on a thread that is not serving a call of a local server's client.
bool queryCaller(CallerIdentity& who);

// The per-user endpoint folder of classes registered under HKCU\Software\Classes:
// $OVL_ROOT/com-user/<uid> with OVL_ROOT set, else ${XDG_RUNTIME_DIR:-/tmp}/ovl-com-<uid>; mode 0700.
std::string userComEndpointDir();

// Timings and limits of the stand-in; the programs run with the defaults.
struct Limits {
  unsigned activationTimeoutMs = 30000;  // waiting for a started LocalServer32's class object
  // A LocalServer32 that ended before it registered its class object is not started again by any
  // client for this long: activation fails at once meanwhile, rather than starting a server that
  // cannot run again and again.
  unsigned failedStartBackoffMs = 5000;
  unsigned callTimeoutMs = 0;            // 0: a call waits for its reply for as long as it takes
  // Waiting without sleeping, on machines of four processors or more: a caller looks for its reply
  // this long before it sleeps, and an I/O loop that has just served a call looks for the next one
  // this long before it sleeps. Most replies and most next calls come sooner, and putting a thread
  // to sleep and waking it costs more than the looking. 0: sleep at once.
  unsigned replySpinUs = 50;
  unsigned ioSpinUs = 50;
  unsigned workerThreads = 4;            // threads serving activations and calls that may block
  unsigned ioThreads = 0;                // threads reading connections; 0: from the processor count
  unsigned maxConnections = 512;
  unsigned maxConnectionsPerUser = 64;         // one user id's share of maxConnections
  unsigned idleConnectionMs = 10000;           // a connection that holds no object is closed after this
  std::size_t maxBufferedPerUser = 8u << 20;   // bytes of incomplete frames one user id may have waiting
  unsigned maxObjectsPerConnection = 1024;
};
void setLimits(const Limits& limits);
Limits limits();

}  // namespace ovl::com
