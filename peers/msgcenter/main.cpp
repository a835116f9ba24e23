// ovl-msgcenter: the message-center service. A COM local server of "VORI.VORIConnect.1" that listens
// on 127.0.0.1 at HKLM "SOFTWARE\Hollicore\BXN\2.0" "port" (6688 when missing) and speaks the
// message-center protocol with its clients. Its class also serves the admin calls (push, drop, mode,
// fault, clients, pid), which ovlctl msgcenter makes; only root, the program's own user and the
// members of --admin-group may make them, and the fault calls only exist with --faults.
//
//   ovl-msgcenter [-RegServer [OPTIONS] | -UnregServer | -Embedding] [OPTIONS]
//
// -RegServer records the options that follow it in the class's command line. SIGTERM or SIGINT ends
// it; --lifetime ends it after that many seconds in any case.
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/VoriConnect.h"
#include "peers/msgcenter/Admin.h"
#include "peers/msgcenter/AdminEndpoint.h"
#include "peers/msgcenter/Log.h"
#include "peers/msgcenter/Marshaling.h"
#include "peers/msgcenter/Record.h"
#include "peers/msgcenter/Server.h"
#include "platform/com/adminaccess.h"
#include "platform/com/combase.h"
#include "platform/com/registrar.h"
#include "platform/core/knownfolders.h"
#include "platform/core/privatefile.h"
#include "platform/core/readiness.h"
#include "platform/core/stopsignals.h"
#include "platform/core/winver.h"
#include "platform/registry/registry.h"

namespace {

using BXNClient::CLSID_VORIConnect;
using BXNClient::IID_IVORIConnect;

constexpr std::uint16_t kDefaultPort = 6688;
constexpr const char* kPortKey = "SOFTWARE\\Hollicore\\BXN\\2.0";

constexpr const char* kUsage =
    "Usage: ovl-msgcenter -RegServer [OPTIONS] | -UnregServer | [-Embedding] [OPTIONS]\n"
    "The message-center service: a COM local server of VORI.VORIConnect.1 that listens on 127.0.0.1 at\n"
    "the REG_DWORD \"port\" of HKLM\\SOFTWARE\\Hollicore\\BXN\\2.0 (6688 when missing) and serves the\n"
    "message-center protocol and the admin calls of \"ovlctl msgcenter\" (on Windows through the named\n"
    "pipe \\\\.\\pipe\\ovl-msgcenter-admin). SIGTERM or SIGINT ends it.\n"
    "\n"
    "Switches:\n"
    "  -RegServer            register the class (HKLM, so as root) with the options after it in its\n"
    "                        command line, and exit\n"
    "  -UnregServer          remove the registration and exit\n"
    "  -Embedding            passed by COM activation; changes nothing\n"
    "\n"
    "Options:\n"
    "  --lifetime SECONDS    end after that long in any case (0 to 31536000; 0: never)\n"
    "  --faults              serve the fault admin call; for tests, never on an installed machine\n"
    "  --admin-group GROUP   the members of GROUP (a name or a number; on Windows a group's name or\n"
    "                        SID) may make the admin calls too\n"
    "  --max-connections N   clients served at once (1 to 65536, default 256)\n"
    "  --connections-per-user N\n"
    "                        one user id's share of them (1 to 65536, default 32)\n"
    "  --root-reserve N      of them, what the other users leave free for root's (default a quarter of\n"
    "                        --max-connections); less than --max-connections\n"
    "  --idle-timeout SECONDS\n"
    "                        a connection that has not logged in and sent no whole document for this\n"
    "                        long is closed (1 to 86400, default 60)\n"
    "  --record-limit MIB    the bound of the record of documents received (1 to 4096, default 8)\n"
    "  -h, --help            print this usage and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "Files:\n"
    "  $OVL_ROOT/msgcenter/received.jsonl, received.jsonl.1\n"
    "                        the documents received, the newest --record-limit MiB at most\n"
    "  $OVL_ROOT/msgcenter/ovl-msgcenter.pid\n"
    "                        the program's process id while it runs\n"
    "OVL_ROOT is /var/lib/ovl when unset. Its log is its standard error.\n"
    "\n"
    "Exit status: 0 when stopped by a signal or --lifetime; 1 when it cannot keep its files or listen;\n"
    "2 for an unknown option, a number out of range or a failed registration.\n";

struct Options {
  long lifetime = 0;
  bool faults = false;
  ovl::com::AdminAccess access;
  msgcenter::Limits limits;
  std::size_t recordLimit = std::size_t(8) << 20;
};

msgcenter::AdminDesk* g_desk = nullptr;
Options g_options;

// A whole decimal number from min to max.
bool number(const std::string& text, long min, long max, long& out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::strtol(text.c_str(), nullptr, 10);
  return out >= min && out <= max;
}

bool equalNoCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && !b[i];
}

// The options after the switches; false with why for one that is unknown or out of range.
bool parseOptions(const std::vector<std::string>& args, Options& o, std::string& why) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    const std::string value = hasValue ? args[i + 1] : "";
    long n = 0;
    auto ranged = [&](long min, long max) {
      if (!hasValue || !number(value, min, max, n)) {
        why = a + " takes a number from " + std::to_string(min) + " to " + std::to_string(max);
        return false;
      }
      ++i;
      return true;
    };
    if (a.empty() || equalNoCase(a, "-Embedding") || equalNoCase(a, "/Embedding")) continue;
    if (a == "--faults") {
      o.faults = true;
    } else if (a == "--lifetime") {
      if (!ranged(0, 365L * 24 * 3600)) return false;
      o.lifetime = n;
    } else if (a == "--admin-group") {
      if (!hasValue || !o.access.setGroup(value)) {
        why = "--admin-group: no group '" + value + "'";
        return false;
      }
      ++i;
    } else if (a == "--max-connections") {
      if (!ranged(1, 65536)) return false;
      o.limits.maxConnections = static_cast<std::size_t>(n);
    } else if (a == "--connections-per-user") {
      if (!ranged(1, 65536)) return false;
      o.limits.maxConnectionsPerUser = static_cast<std::size_t>(n);
    } else if (a == "--root-reserve") {
      if (!ranged(0, 65535)) return false;
      o.limits.rootReserve = static_cast<std::size_t>(n);
    } else if (a == "--idle-timeout") {
      if (!ranged(1, 24 * 3600)) return false;
      o.limits.idleTimeout = std::chrono::seconds(n);
    } else if (a == "--record-limit") {
      if (!ranged(1, 4096)) return false;
      o.recordLimit = static_cast<std::size_t>(n) << 20;
    } else {
      why = "unknown option '" + a + "'";
      return false;
    }
  }
  if (o.limits.rootReserve && *o.limits.rootReserve >= o.limits.maxConnections) {
    why = "--root-reserve must be less than --max-connections (" + std::to_string(o.limits.maxConnections) + ")";
    return false;
  }
  return true;
}

class VoriConnect final : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IVORIConnect) {
      AddRef();
      *ppv = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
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
    ovl::com::AdminCaller who;
    const bool admitted = g_options.access.admitsCaller(who);
    if (HRESULT refused = g_desk->admit(id, admitted, who); FAILED(refused)) return refused;
    return ovl::com::dispInvoke(BXNClient::voriConnectInfo(), id, flags, p, r, argErr,
                                [](const ovl::com::MethodInfo&, const ovl::com::DispArgs& a) -> HRESULT {
                                  const msgcenter::AdminAnswer answer = g_desk->serve(msgcenter::requestOf(a));
                                  if (SUCCEEDED(answer.hr)) msgcenter::answerTo(answer, a);
                                  return answer.hr;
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

std::vector<ovl::com::RegNode> classScript(const std::string& module) {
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
  std::vector<RegNode> script = {
      node(RegNode::Normal, BXNClient::kVoriProgId, std::string("VORIConnect Class"), {},
           {node(RegNode::Normal, "CLSID", std::string("%CLSID%"), {}, {})}),
      node(RegNode::NoRemove, "CLSID", std::nullopt, {},
           {node(RegNode::ForceRemove, "%CLSID%", std::string("VORIConnect Class"), {},
                 {node(RegNode::Normal, "ProgID", std::string(BXNClient::kVoriProgId), {}, {}),
                  node(RegNode::Normal, "LocalServer32", std::string("%COMMAND%"),
                       {{"ServerExecutable", "%MODULE_RAW%"}}, {})})}),
  };
  for (auto& n : msgcenter::marshalingScript(module)) script.push_back(std::move(n));
  return script;
}

int registration(bool install, const std::vector<std::string>& options) {
  const std::string module = ovl::platform::moduleFileName();
  std::string command = "\"" + module + "\"";
  for (const auto& o : options) command += " " + o;
  ovl::com::RegVariables vars{{"CLSID", ovl::com::formatGuid(CLSID_VORIConnect)},
                              {"COMMAND", command},
                              {"MODULE_RAW", module}};
  HRESULT hr = install ? ovl::com::registrarInstall(HKEY_LOCAL_MACHINE, "Software\\Classes", classScript(module), vars)
                       : ovl::com::registrarRemove(HKEY_LOCAL_MACHINE, "Software\\Classes", classScript(module), vars);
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

bool isSwitch(const std::string& arg, const char* word) {
  return (arg[0] == '-' || arg[0] == '/') && equalNoCase(arg.substr(1), word);
}

// The pid file, written anew: the folder is this user's alone, so the name cannot be a link planted
// by someone else, and the file is opened without following one all the same.
void writePidFile(const std::string& path) {
  ovl::platform::removeFile(path);
  if (FILE* f = ovl::platform::openOwnAppendFile(path, 0600)) {
    std::fprintf(f, "%lu\n", ovl::platform::currentProcessId());
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Asked anywhere, they are answered before anything is registered, opened or listened on.
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (a == "--version") return printProgramVersion("ovl-msgcenter");
  }
  bool install = false, uninstall = false;
  std::size_t options = 0;
  if (!args.empty() && !args[0].empty()) {
    install = isSwitch(args[0], "RegServer");
    uninstall = isSwitch(args[0], "UnregServer");
    if (install || uninstall) options = 1;
  }
  std::string why;
  if (!parseOptions(std::vector<std::string>(args.begin() + static_cast<long>(options), args.end()), g_options, why)) {
    std::fprintf(stderr, "ovl-msgcenter: %s\n%s", why.c_str(), kUsage);
    return 2;
  }
  if (install) return registration(true, std::vector<std::string>(args.begin() + 1, args.end()));
  if (uninstall) return registration(false, {});

  // The stop requests (SIGTERM, SIGINT; Ctrl+C on Windows) end the wait below.
  std::mutex stopLock;
  std::condition_variable stopped;
  bool stopAsked = false;
  ovl::platform::StopSignalWatcher stopSignals([&] {
    std::lock_guard<std::mutex> g(stopLock);
    stopAsked = true;
    stopped.notify_all();
  });
  ovl::platform::ignoreBrokenPipes();

  msgcenter::Log log(stderr);
  const std::string dir = ovl::platform::machineStateDir() + "/msgcenter";
  ovl::platform::makeDirs(dir, 0755);
  if (!ovl::platform::ownPrivateFolder(dir)) {
    std::fprintf(stderr, "ovl-msgcenter: %s is not a folder of this user's that only it may write; not started\n",
                 dir.c_str());
    return 1;
  }
  msgcenter::Record record(dir + "/received.jsonl", g_options.recordLimit, log);
  if (!record.open(why)) {
    std::fprintf(stderr, "ovl-msgcenter: cannot keep %s/received.jsonl: %s; not started\n", dir.c_str(), why.c_str());
    return 1;
  }
  msgcenter::Server server(log, &record, g_options.limits);
  msgcenter::AdminDesk desk(server, log, g_options.faults);
  g_desk = &desk;
  const std::uint16_t port = configuredPort();
  // Listening before the class object is there: an activated client finds the port open.
  if (!server.listen(port, why)) {
    std::fprintf(stderr, "ovl-msgcenter: cannot listen on 127.0.0.1:%u: %s\n", port, why.c_str());
    return 1;
  }
  // The admin calls' own way in, where there is one, is there before the class object too.
  msgcenter::AdminEndpoint admin(desk, g_options.access, log);
  if (!admin.start(why)) {
    std::fprintf(stderr, "ovl-msgcenter: cannot serve its admin calls: %s\n", why.c_str());
    server.stop();
    return 1;
  }
  std::printf("ovl-msgcenter listening on 127.0.0.1:%u\n", server.port());
  std::fflush(stdout);

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // The admin calls are for root, this program's user and its admin group: nobody else may connect.
  g_options.access.guardClassEndpoints();
  static Factory factory;
  DWORD cookie = 0;
  HRESULT hr = CoRegisterClassObject(CLSID_VORIConnect, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
  if (SUCCEEDED(hr)) hr = CoResumeClassObjects();
  if (FAILED(hr)) {
    std::fprintf(stderr, "ovl-msgcenter: cannot register its class object: 0x%08x\n", static_cast<unsigned>(hr));
    admin.stop();
    server.stop();
    return 2;
  }
  const std::string pidFile = dir + "/ovl-msgcenter.pid";
  writePidFile(pidFile);
  ovl::platform::notifyServiceReady();

  {
    std::unique_lock<std::mutex> g(stopLock);
    if (g_options.lifetime > 0)
      stopped.wait_for(g, std::chrono::seconds(g_options.lifetime), [&] { return stopAsked; });
    else
      stopped.wait(g, [&] { return stopAsked; });
  }
  CoRevokeClassObject(cookie);
  admin.stop();
  server.stop();
  g_desk = nullptr;
  CoUninitialize();
  ovl::platform::removeFile(pidFile);
  return 0;
}
