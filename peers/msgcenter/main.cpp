// ovl-msgcenter: the message-center service. A COM local server of "VORI.VORIConnect.1" that listens
// on 127.0.0.1 at HKLM "SOFTWARE\Hollicore\BXN\2.0" "port" (6688 when missing) and speaks the
// message-center protocol with its clients. Its class also serves the admin calls (push, drop, mode,
// fault), which ovlctl msgcenter makes.
//
//   ovl-msgcenter [-RegServer [OPTIONS] | -UnregServer | -Embedding] [--lifetime SECONDS]
//
// -RegServer records the options that follow it in the class's command line. SIGTERM or SIGINT ends
// it; --lifetime ends it after that many seconds in any case.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/VoriConnect.h"
#include "peers/msgcenter/Server.h"
#include "platform/com/combase.h"
#include "platform/com/registrar.h"
#include "platform/core/knownfolders.h"
#include "platform/core/utf.h"
#include "platform/registry/registry.h"

namespace {

using BXNClient::CLSID_VORIConnect;
using BXNClient::IID_IVORIConnect;

constexpr std::uint16_t kDefaultPort = 6688;
constexpr const char* kPortKey = "SOFTWARE\\Hollicore\\BXN\\2.0";

// What the COM methods work on. main sets it before the class object is registered and clears it
// after the class object is revoked, because Invoke dereferences it without a test.
msgcenter::Server* g_server = nullptr;

// A null BSTR counts as an empty string in COM. The stored length is used, so embedded zero
// characters survive.
std::string narrow(BSTR s) { return s ? ovl::platform::utf16ToUtf8(std::u16string(s, SysStringLen(s))) : ""; }

// The object behind each activation. It has no state besides its reference count: the requests act
// on the one Server in g_server, so all clients see the same connections and settings.
class VoriConnect final : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // The class's own interface id is answered with the IDispatch pointer too, so its methods are
    // reached through Invoke and not through a vtable of their own.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IVORIConnect) {
      AddRef();
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The count is atomic because calls can arrive on several COM threads at once.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local, as refs_ is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* p) override {
    *p = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT n, LCID, DISPID* ids) override {
    return ovl::com::dispGetIDsOfNames(BXNClient::voriConnectInfo(), names, n, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT* r, EXCEPINFO*,
                                   UINT* argErr) override {
    // dispInvoke looks the id up in the method table and hands the lambda the matching entry.
    // Argument indexes count here from the first declared one, the reverse of the client's array:
    // the client name of a push is a.str(0) here and v[3] in VoriAdmin.
    return ovl::com::dispInvoke(
        BXNClient::voriConnectInfo(), id, flags, p, r, argErr,
        [](const ovl::com::MethodInfo& m, const ovl::com::DispArgs& a) -> HRESULT {
          msgcenter::Server& s = *g_server;
          switch (m.dispid) {
            case BXNClient::DISPID_VoriPid: *a.outI4(0) = static_cast<LONG>(::getpid()); return S_OK;
            case BXNClient::DISPID_VoriPush: *a.outI4(3) = s.push(narrow(a.str(0)), a.i4(1), narrow(a.str(2))); return S_OK;
            case BXNClient::DISPID_VoriDrop: *a.outI4(1) = s.drop(narrow(a.str(0))); return S_OK;
            case BXNClient::DISPID_VoriMode: *a.outI4(2) = s.mode(narrow(a.str(0)), narrow(a.str(1))); return S_OK;
            case BXNClient::DISPID_VoriFault:
              *a.outI4(3) = s.fault(narrow(a.str(0)), narrow(a.str(1)), narrow(a.str(2)));
              return S_OK;
            case BXNClient::DISPID_VoriClients: {
              // The list is sent as a new BSTR whose ownership passes to the caller, which has to
              // free it.
              std::u16string w = ovl::platform::utf8ToUtf16(s.clients());
              *a.outStr(0) = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
              return S_OK;
            }
          }
          return DISP_E_MEMBERNOTFOUND;
        });
  }

 private:
  // Starts at 1, the reference of whoever made the object; CreateInstance gives that one back.
  std::atomic<ULONG> refs_{1};
};

// Makes a VoriConnect for each activation. The single instance is a static in main and is not
// deleted through its count, so AddRef and Release return fixed numbers.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      AddRef();
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }  // static
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* o = new VoriConnect();
    // The new object has one reference and a successful QueryInterface adds a second. The Release
    // below then leaves the caller's one; after a failed query it drops the count to 0 and deletes
    // the object.
    HRESULT hr = o->QueryInterface(riid, ppv);
    o->Release();
    return hr;
  }
  // Moves COM's count for the whole process. The wait loop in main does not look at it: the
  // service ends by signal or lifetime, not when its last client lets go.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock)
      CoAddRefServerProcess();
    else
      CoReleaseServerProcess();
    return S_OK;
  }
};

// The registry entries of the class as a tree: the ProgID points to the CLSID, and the CLSID key
// points back and names the command to start. registration() supplies the values for the %NAME%
// marks. The "CLSID" key is shared with other classes, hence NoRemove on it and ForceRemove only
// on the class's own key.
std::vector<ovl::com::RegNode> classScript() {
  using ovl::com::RegNode;
  auto node = [](RegNode::Flag f, std::string key, std::optional<std::string> def,
                 std::vector<std::pair<std::string, std::string>> values, std::vector<RegNode> children) {
    RegNode n;
    n.flag = f;
    n.key = std::move(key);
    n.defaultValue = std::move(def);
    n.values = std::move(values);
    n.children = std::move(children);
    return n;
  };
  return {
      node(RegNode::Normal, BXNClient::kVoriProgId, std::string("VORIConnect Class"), {},
           {node(RegNode::Normal, "CLSID", std::string("%CLSID%"), {}, {})}),
      node(RegNode::NoRemove, "CLSID", std::nullopt, {},
           {node(RegNode::ForceRemove, "%CLSID%", std::string("VORIConnect Class"), {},
                 {node(RegNode::Normal, "ProgID", std::string(BXNClient::kVoriProgId), {}, {}),
                  node(RegNode::Normal, "LocalServer32", std::string("%COMMAND%"),
                       {{"ServerExecutable", "%MODULE_RAW%"}}, {})})}),
  };
}

int registration(bool install, const std::vector<std::string>& options) {
  const std::string module = ovl::platform::moduleFileName();
  // The path is quoted so that one with spaces stays a single word. With the options --lifetime
  // and 60, the command is the quoted path followed by --lifetime 60. MODULE_RAW holds the same
  // path without quotes.
  std::string command = "\"" + module + "\"";
  for (const auto& o : options) command += " " + o;
  ovl::com::RegVariables vars{{"CLSID", ovl::com::formatGuid(CLSID_VORIConnect)},
                              {"COMMAND", command},
                              {"MODULE_RAW", module}};
  HRESULT hr = install ? ovl::com::registrarInstall(HKEY_LOCAL_MACHINE, "Software\\Classes", classScript(), vars)
                       : ovl::com::registrarRemove(HKEY_LOCAL_MACHINE, "Software\\Classes", classScript(), vars);
  if (FAILED(hr)) {
    std::fprintf(stderr, "ovl-msgcenter: %s failed: 0x%08x\n", install ? "RegServer" : "UnregServer",
                 static_cast<unsigned>(hr));
    return 2;
  }
  return 0;
}

// The port of the registry key: a REG_DWORD from 1 to 65535, else 6688.
std::uint16_t configuredPort() {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return kDefaultPort;
  DWORD type = 0, value = 0, size = sizeof value;
  LONG rc = RegQueryValueExA(k, "port", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(k);
  // The type is tested because a short string would also fit into the four bytes. A value longer
  // than that makes the query fail, and rc catches it.
  if (rc != ERROR_SUCCESS || type != REG_DWORD || value < 1 || value > 65535) return kDefaultPort;
  return static_cast<std::uint16_t>(value);
}

// Takes either lead character and ignores case, so -RegServer and /regserver are the same switch.
// The comparison starts after one character, so --RegServer does not match.
bool isSwitch(const std::string& arg, const char* word) {
  return (arg[0] == '-' || arg[0] == '/') && strcasecmp(arg.c_str() + 1, word) == 0;
}

}  // namespace

// Exit status: 0 after a normal end or registration, 1 when the port cannot be opened, 2 when
// registration or the class object fails.
int main(int argc, char** argv) {
  long lifetime = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.empty()) continue;
    // All arguments after the switch are recorded as they stand, and none of them takes effect in
    // this run. Options placed before the switch are not recorded.
    if (isSwitch(a, "RegServer")) return registration(true, std::vector<std::string>(argv + i + 1, argv + argc));
    if (isSwitch(a, "UnregServer")) return registration(false, {});
    // Text that is not a number gives 0, which means no limit. Other arguments, -Embedding among
    // them, are passed over and the service starts as usual.
    if (a == "--lifetime" && i + 1 < argc) lifetime = std::atol(argv[++i]);
  }

  // Signals are taken by this thread alone.
  sigset_t stopSignals;
  // Blocked before the server and COM are started, since a new thread inherits the mask. If
  // another thread still took SIGTERM, its default action would end the process without the
  // cleanup at the end of main.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string dir = ovl::platform::machineStateDir() + "/msgcenter";
  ovl::platform::makeDirs(dir, 0755);
  msgcenter::Server server(dir + "/received.jsonl");
  g_server = &server;
  std::string why;
  const std::uint16_t port = configuredPort();
  // Listening before the class object is there: an activated client finds the port open.
  if (!server.listen(port, why)) {
    std::fprintf(stderr, "ovl-msgcenter: cannot listen on 127.0.0.1:%u: %s\n", port, why.c_str());
    return 1;
  }
  std::printf("ovl-msgcenter listening on 127.0.0.1:%u\n", server.port());
  std::fflush(stdout);

  // In the multithreaded apartment calls come in on COM's own threads, so this thread needs no
  // message loop and can sleep in sigtimedwait.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  static Factory factory;
  DWORD cookie = 0;
  // Registered suspended and then resumed, so that no activation is served before registration is
  // complete. REGCLS_MULTIPLEUSE lets this one process answer repeated activations.
  HRESULT hr = CoRegisterClassObject(CLSID_VORIConnect, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
  if (SUCCEEDED(hr)) hr = CoResumeClassObjects();
  if (FAILED(hr)) {
    std::fprintf(stderr, "ovl-msgcenter: cannot register its class object: 0x%08x\n", static_cast<unsigned>(hr));
    server.stop();
    return 2;
  }
  const std::string pidFile = dir + "/ovl-msgcenter.pid";
  // Written once both the port and the class object are ready. A file that cannot be written does
  // not stop the service.
  if (FILE* f = std::fopen(pidFile.c_str(), "w")) {
    std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
    std::fclose(f);
  }

  for (;;) {
    siginfo_t info;
    // Without a lifetime the wait runs in rounds of an hour, and a round that times out starts the
    // next. With a lifetime of 60 there is one wait of 60 seconds, ended by a signal or by its
    // timeout.
    timespec wait{lifetime > 0 ? lifetime : 3600, 0};
    int sig = sigtimedwait(&stopSignals, &info, &wait);
    if (sig > 0 || lifetime > 0) break;
  }
  // Undoes the start in reverse: the class object goes first so that no new activation arrives
  // while the server stops.
  CoRevokeClassObject(cookie);
  server.stop();
  g_server = nullptr;
  CoUninitialize();
  ::unlink(pidFile.c_str());
  return 0;
}
