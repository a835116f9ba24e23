// Apartments, process security, the log hook, limits, task memory and ProgID lookup.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/com/comimpl.h"
#include "platform/core/knownfolders.h"
#include "platform/core/utf.h"
#include "platform/registry/registry.h"

namespace ovl::com {

namespace {
// Holds the process-wide and per-thread state the other COM code relies on, and answers registry
// questions about classes. A thread first enters an apartment, which is counted per thread and,
// for the multithreaded mode, per process; apartmentReady combines both counts and gates calls
// such as CoInitializeSecurity. Logging, limits and security settings are process-wide, the first
// behind an atomic pointer and the others behind their own locks. For a server, the class
// registration decides between the per-user and the machine-wide folder, and that choice runs
// through the endpoint path and the folder's preparation.
std::atomic<LogHook> g_logHook{nullptr};
std::mutex g_limitsLock;
Limits g_limits;
// Read on every call and every round of the I/O loops: each thread keeps a copy, taken again under
// the lock only after setLimits has changed the version.
std::atomic<unsigned> g_limitsVersion{1};
// Version 0 matches no published version, since the global one starts at 1, so a thread's first
// call to limits() takes a real copy.
struct CachedLimits {
  unsigned version = 0;
  Limits limits;
};
thread_local CachedLimits t_limits;
std::mutex g_securityLock;
SecuritySettings g_security;

// Balances the thread's CoInitializeEx and CoUninitialize calls; mode has meaning only while count
// is above 0.
struct Apartment {
  int count = 0;
  DWORD mode = COINIT_MULTITHREADED;
};
thread_local Apartment t_apartment;
std::atomic<int> g_mtaThreads{0};
}  // namespace

void setLogHook(LogHook hook) { g_logHook.store(hook); }

// The version is raised while the lock is still held, so a thread that refreshes its copy reads
// settings and version as a matching pair. Zero worker threads become one, because otherwise
// nothing would take posted calls off the queue.
void setLimits(const Limits& l) {
  std::lock_guard<std::mutex> g(g_limitsLock);
  g_limits = l;
  if (g_limits.workerThreads == 0) g_limits.workerThreads = 1;
  g_limitsVersion.fetch_add(1);
}

namespace detail {
// Gives zero with fewer than 4 processors, where spinning would take time from the thread being
// waited for. hardware_concurrency may return 0 for an unknown count, which also ends up here.
std::chrono::microseconds spinTime(unsigned configuredUs) {
  static const bool fewProcessors = std::thread::hardware_concurrency() < 4;
  return std::chrono::microseconds(fewProcessors ? 0 : configuredUs);
}
}  // namespace detail

Limits limits() {
  unsigned v = g_limitsVersion.load();
  if (t_limits.version != v) {
    std::lock_guard<std::mutex> g(g_limitsLock);
    t_limits.limits = g_limits;
    // Read again under the lock: setLimits may have run since the first load, and storing the
    // older number would cause a needless second refresh.
    t_limits.version = g_limitsVersion.load();
  }
  return t_limits.limits;
}

SecuritySettings processSecurity() {
  std::lock_guard<std::mutex> g(g_securityLock);
  return g_security;
}

// For user 1000 with a root of /srv/x this gives /srv/x/com-user/1000. Without a root it is
// ovl-com-1000 below XDG_RUNTIME_DIR, or below /tmp when that variable is unset or empty.
std::string userComEndpointDir() {
  std::string uid = std::to_string(::geteuid());
  std::string root = ovl::platform::ovlRoot();
  if (!root.empty()) return root + "/com-user/" + uid;
  auto xdg = ovl::platform::getEnv("XDG_RUNTIME_DIR");
  std::string base = xdg && !xdg->empty() ? *xdg : std::string("/tmp");
  return base + "/ovl-com-" + uid;
}

namespace detail {

// The message is cut to 1023 characters. Without a hook it goes to standard error, and the level
// is dropped.
void log(int level, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  LogHook hook = g_logHook.load();
  if (hook)
    hook(level, buf);
  else
    std::fprintf(stderr, "com: %s\n", buf);
}

// A thread that never initialized COM itself still counts as ready while some other thread is in
// the multithreaded apartment.
bool apartmentReady() { return t_apartment.count > 0 || g_mtaThreads.load() > 0; }

namespace {
// Leaves out untouched on failure, so callers keep their default. Values of other types than the
// two string types, and those that do not fit the buffer, count as failures.
bool readString(HKEY root, const std::string& path, const char* name, std::string& out) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  char buf[2048];
  // One byte is held back for the terminator written below, as registry strings need not be stored
  // with one.
  DWORD type = 0, size = sizeof buf - 1;
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  buf[size < sizeof buf ? size : sizeof buf - 1] = 0;
  out = buf;
  return true;
}
bool keyExists(HKEY root, const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}
bool valueExists(HKEY root, const std::string& path, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // With no data buffer the query asks just for type and size, so a value of whatever type or
  // length is found.
  LONG rc = RegQueryValueExA(k, name, nullptr, &type, nullptr, &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA;
}
}  // namespace

// An unregistered class returns early with the other fields at their defaults. The per-user flag
// comes from the same key standing under the current user's classes, and the service name is
// looked up through the class's AppID.
ClassRegistration readClassRegistration(REFCLSID clsid) {
  ClassRegistration r;
  std::string key = "CLSID\\" + formatGuid(clsid);
  r.registered = keyExists(HKEY_CLASSES_ROOT, key);
  if (!r.registered) return r;
  r.perUser = keyExists(HKEY_CURRENT_USER, "Software\\Classes\\" + key);
  readString(HKEY_CLASSES_ROOT, key + "\\LocalServer32", "", r.localServer32);
  std::string appId;
  if (readString(HKEY_CLASSES_ROOT, key, "AppID", appId) && !appId.empty()) {
    r.localService = valueExists(HKEY_CLASSES_ROOT, "AppID\\" + appId, "LocalService");
    if (r.localService) readString(HKEY_CLASSES_ROOT, "AppID\\" + appId, "LocalService", r.serviceName);
  }
  return r;
}

std::string endpointDir(bool perUser) { return perUser ? userComEndpointDir() : ovl::platform::comEndpointDir(); }

std::string endpointPath(REFCLSID clsid, bool perUser) {
  return endpointDir(perUser) + "/" + formatGuid(clsid) + ".sock";
}

bool prepareEndpointDir(bool perUser) {
  std::string dir = endpointDir(perUser);
  uid_t me = ::geteuid();
  if (perUser) {
    // An existing folder may come with another owner or mode, which is why the result is checked
    // below instead of relying on the requested 0700.
    ovl::platform::makeDirs(dir, 0700);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      log(4, "endpoint folder %s cannot be created", dir.c_str());
      return false;
    }
    // The mask 077 covers the group's and others' rights: 0700 passes, while 0750 leaves 050 and
    // is refused.
    if (st.st_uid != me || (st.st_mode & 077) != 0) {
      log(4, "endpoint folder %s is not the user's own (owner %u, mode %o); refused", dir.c_str(),
          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
      return false;
    }
    return true;
  }
  if (me == 0) {
    // Root's with 0755: only root can place a class object here, and every user's client reaches it
    // (a folder more closed, made under a narrow umask, would turn them all away).
    ovl::platform::makeDirs(dir, 0755);
    struct stat st{};
    // Comparing through 07777 includes the special bits, so 01755 is reset as well as 0700.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_uid != 0 || (st.st_mode & 07777) != 0755)) {
      log(3, "endpoint folder %s had owner %u mode %o; reset to root 0755", dir.c_str(),
          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
      if (::chown(dir.c_str(), 0, 0) != 0 || ::chmod(dir.c_str(), 0755) != 0) return false;
    }
  }
  // Reached by root and by ordinary users; the latter cannot create the machine-wide folder here
  // and need it to exist already.
  if (!ovl::platform::isDirectory(dir)) {
    log(4, "endpoint folder %s does not exist", dir.c_str());
    return false;
  }
  return true;
}

}  // namespace detail
}  // namespace ovl::com

using namespace ovl::com;

// A repeated call in the same mode returns S_FALSE and still needs its own CoUninitialize. A call
// in the other mode fails without counting, so it must not be balanced by one.
HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
  DWORD mode = (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  auto& a = t_apartment;
  if (a.count > 0) {
    if (a.mode != mode) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.count = 1;
  a.mode = mode;
  if (mode == COINIT_MULTITHREADED) g_mtaThreads.fetch_add(1);
  return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  auto& a = t_apartment;
  if (a.count <= 0) return;
  // The process-wide count falls only when the thread's outermost initialization ends, mirroring
  // the single increment in CoInitializeEx.
  if (--a.count == 0 && a.mode == COINIT_MULTITHREADED) g_mtaThreads.fetch_sub(1);
}

// The first successful call settles the settings for the process; later ones get RPC_E_TOO_LATE.
// Of the descriptor, just its presence is recorded.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE*, void*,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void*, DWORD dwCapabilities, void*) {
  if (!detail::apartmentReady()) return CO_E_NOTINITIALIZED;
  std::lock_guard<std::mutex> g(g_securityLock);
  if (g_security.set) return RPC_E_TOO_LATE;
  g_security.set = true;
  g_security.cAuthSvc = cAuthSvc;
  g_security.authnLevel = dwAuthnLevel;
  g_security.impLevel = dwImpLevel;
  g_security.capabilities = dwCapabilities;
  g_security.hasSecurityDescriptor = pSecDesc != nullptr;
  return S_OK;
}

// A request for 0 bytes allocates 1, because malloc(0) may return null and would look like a lack
// of memory.
LPVOID CoTaskMemAlloc(size_t cb) { return std::malloc(cb ? cb : 1); }
void CoTaskMemFree(LPVOID pv) { std::free(pv); }

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  std::string progId = ovl::platform::utf16ToUtf8(lpszProgID);
  // A backslash would turn the name into a path to some deeper key, so it is refused here and
  // again for names read from CurVer.
  if (progId.empty() || progId.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  // A version-independent ProgID names its current version in CurVer; follow it a few steps at most.
  for (int hop = 0; hop < 4; ++hop) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, (progId + "\\CLSID").c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
      char buf[64];
      DWORD type = 0, size = sizeof buf - 1;
      LONG rc = RegQueryValueExA(k, "", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
      RegCloseKey(k);
      if (rc != ERROR_SUCCESS) return CO_E_CLASSSTRING;
      buf[size < sizeof buf ? size : sizeof buf - 1] = 0;
      auto g = parseGuid(buf);
      if (!g) return CO_E_CLASSSTRING;
      *lpclsid = *g;
      return S_OK;
    }
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, (progId + "\\CurVer").c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) break;
    char buf[256];
    DWORD type = 0, size = sizeof buf - 1;
    LONG rc = RegQueryValueExA(k, "", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) break;
    buf[size < sizeof buf ? size : sizeof buf - 1] = 0;
    std::string next = buf;
    // An empty name or one that points to itself cannot lead further.
    if (next.empty() || next == progId || next.find('\\') != std::string::npos) break;
    progId = next;
  }
  return CO_E_CLASSSTRING;
}
