#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <deque>
#include <strings.h>

#include "platform/core/knownfolders.h"
#include "platform/core/libloader.h"
#include "platform/core/utf.h"
#include "platform/core/winerror.h"

namespace {

// The loader serialises these calls itself, but with a lock that ThreadSanitizer cannot see; one
// lock of our own makes that order visible. Recursive: a library's constructor may load another.
std::recursive_mutex& loaderLock() {
  static std::recursive_mutex m;
  return m;
}

std::string realFolder(const std::string& folder) {
  char buf[PATH_MAX];
  return ::realpath(folder.c_str(), buf) ? std::string(buf) : std::string();
}

// The full path LoadLibraryA may open for name, or "" with the last error set.
std::string libraryPath(const std::string& name) {
  const std::string dir = ovl::platform::moduleDir();
  const auto slash = name.rfind('/');
  if (slash == std::string::npos) {
    if (name == "." || name == "..") {
      SetLastError(ERROR_ACCESS_DENIED);
      return {};
    }
    return dir + "/" + name;
  }
  // A path: only an absolute one that names a file directly inside the executable's folder.
  const std::string file = name.substr(slash + 1);
  const std::string parent = slash == 0 ? std::string("/") : name.substr(0, slash);
  const std::string want = realFolder(dir);
  if (name[0] != '/' || file.empty() || file == "." || file == ".." || want.empty() ||
      realFolder(parent) != want) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  return want + "/" + file;
}

DWORD copyOut(const std::string& path, LPSTR buf, DWORD nSize) {
  if (buf == nullptr || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() >= nSize) {
    std::memcpy(buf, path.data(), nSize - 1);
    buf[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(buf, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

// The file of a module: the running executable for null, else the library dlopen loaded.
bool modulePath(HMODULE hModule, std::string& path) {
  if (hModule == nullptr) {
    path = ovl::platform::moduleFileName();
  } else {
    std::lock_guard<std::recursive_mutex> lock(loaderLock());
    link_map* lm = nullptr;
    if (::dlinfo(hModule, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    // The executable's own entry has an empty name.
    path = (lm->l_name && *lm->l_name) ? std::string(lm->l_name) : ovl::platform::moduleFileName();
  }
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  return true;
}

// System modules: their handles point into this table, which only grows.
struct SystemModule {
  std::string name;
  ovl::platform::SystemModuleExports exports;
};
std::mutex g_systemLock;
// A deque: its elements never move, so the handles stay valid while it grows.
std::deque<SystemModule>& systemModules() {
  static std::deque<SystemModule> modules;
  return modules;
}

SystemModule* findSystemModule(const char* name) {
  std::lock_guard<std::mutex> g(g_systemLock);
  for (SystemModule& m : systemModules())
    if (::strcasecmp(m.name.c_str(), name) == 0) return &m;
  return nullptr;
}

SystemModule* asSystemModule(HMODULE h) {
  std::lock_guard<std::mutex> g(g_systemLock);
  for (SystemModule& m : systemModules())
    if (static_cast<void*>(&m) == h) return &m;
  return nullptr;
}

}  // namespace

void ovl::platform::registerSystemModule(const char* fileName, SystemModuleExports exports) {
  std::lock_guard<std::mutex> g(g_systemLock);
  for (SystemModule& m : systemModules())
    if (::strcasecmp(m.name.c_str(), fileName) == 0) {
      m.exports = exports;
      return;
    }
  systemModules().push_back(SystemModule{fileName, exports});
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
  SystemModule* m = lpModuleName ? findSystemModule(lpModuleName) : nullptr;
  if (m == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return m;
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (SystemModule* m = findSystemModule(lpLibFileName)) {
    SetLastError(ERROR_SUCCESS);
    return m;
  }
  const std::string path = libraryPath(lpLibFileName);
  if (path.empty()) return nullptr;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The path holds a "/", so dlopen opens exactly this file and searches nowhere.
  void* h = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(loaderLock());
    h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (h == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (hModule == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (lpProcName == nullptr || *lpProcName == '\0') {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (SystemModule* m = asSystemModule(hModule)) {
    FARPROC f = m->exports(lpProcName);
    SetLastError(f ? ERROR_SUCCESS : ERROR_PROC_NOT_FOUND);
    return f;
  }
  void* sym = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(loaderLock());
    sym = ::dlsym(hModule, lpProcName);
  }
  if (sym == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<FARPROC>(sym);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  if (hLibModule == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (asSystemModule(hLibModule)) return TRUE;  // system modules stay loaded
  std::lock_guard<std::recursive_mutex> lock(loaderLock());
  if (::dlclose(hLibModule) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  if (asSystemModule(hModule)) {  // no file of its own
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::string path;
  if (!modulePath(hModule, path)) return 0;
  return copyOut(path, lpFilename, nSize);
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (asSystemModule(hModule)) {  // no file of its own
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  std::string path;
  if (!modulePath(hModule, path)) return 0;
  const std::u16string w = ovl::platform::utf8ToUtf16(path);
  if (lpFilename == nullptr || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (w.size() >= nSize) {
    std::memcpy(lpFilename, w.data(), (nSize - 1) * sizeof(char16_t));
    lpFilename[nSize - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::memcpy(lpFilename, w.c_str(), (w.size() + 1) * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(w.size());
}
