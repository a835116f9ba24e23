// Where machine-wide and per-user state lives on Windows: the system's known folders. OVL_ROOT, when
// set, relocates the machine-wide folders as it does on every system (the tests give each case its own).
#include "platform/core/knownfolders.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/core/windef.h"
#include <shlobj.h>

namespace ovl::platform {

namespace {
std::string knownFolder(int csidl) {
  char path[MAX_PATH] = {};
  if (SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return {};
  return path;
}
}  // namespace

std::string ovlRoot() {
  auto r = getEnv("OVL_ROOT");
  return r ? *r : std::string();
}

std::string machineStateDir() {
  std::string r = ovlRoot();
  return r.empty() ? knownFolder(CSIDL_COMMON_APPDATA) + "\\OVLService" : r;
}

std::string commonAppDataDir() {
  std::string r = ovlRoot();
  return r.empty() ? knownFolder(CSIDL_COMMON_APPDATA) : r + "/ProgramData";
}

// The registry is the system's: no hive files.
std::string machineHivePath() { return {}; }
std::string userHivePath() { return {}; }
std::string userHiveDir() { return {}; }
std::string usersHiveParentDir() { return {}; }

std::string homeDir() { return knownFolder(CSIDL_PROFILE); }

// Class objects are the system's COM: no endpoint files.
std::string comEndpointDir() { return {}; }

std::optional<std::string> getEnv(const char* name) {
  std::vector<char> buf(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableA(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return std::string(buf.data(), n);
    buf.resize(n);
  }
}

bool pathExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isDirectory(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool isWritable(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  if (a & FILE_ATTRIBUTE_DIRECTORY) return true;  // as _access: a folder's read-only bit means nothing
  return !(a & FILE_ATTRIBUTE_READONLY);
}

bool makeDir(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != FALSE; }

bool makeDirs(const std::string& path, unsigned) {
  if (path.empty()) return false;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find_first_of("/\\", pos + 1);
    const std::string cur = path.substr(0, pos);
    if (cur.empty() || (cur.size() == 2 && cur[1] == ':')) continue;
    if (!CreateDirectoryA(cur.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return isDirectory(path);
}

std::string moduleFileName() {
  char buf[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::string(buf, n);
}

std::string moduleDir() {
  std::string p = moduleFileName();
  auto slash = p.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

}  // namespace ovl::platform
