#include "platform/core/knownfolders.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <limits.h>

namespace ovl::platform {

std::string ovlRoot() {
  const char* r = std::getenv("OVL_ROOT");
  return r ? std::string(r) : std::string();
}

std::string machineStateDir() {
  std::string r = ovlRoot();
  return r.empty() ? std::string("/var/lib/ovl") : r;
}

std::string commonAppDataDir() { return machineStateDir() + "/ProgramData"; }

std::string machineHivePath() { return machineStateDir() + "/registry/HKLM.hive"; }

std::string userHivePath() {
  std::string r = ovlRoot();
  std::string base;
  if (!r.empty()) {
    base = r + "/registry/users";
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/share/ovl/registry";
  }
  return base + "/" + std::to_string(::geteuid()) + ".hive";
}

std::string comEndpointDir() {
  std::string r = ovlRoot();
  return r.empty() ? std::string("/run/ovl/com") : r + "/com";
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool pathExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isWritable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

bool makeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

bool makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return isDirectory(path);
}

std::string moduleFileName() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string moduleDir() {
  std::string p = moduleFileName();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

}  // namespace ovl::platform
