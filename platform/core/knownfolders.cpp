#include "platform/core/knownfolders.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <limits.h>
#include <pwd.h>

#include <vector>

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

std::string homeDir() {
  // The password database, not $HOME: a service started without HOME must not end up in a folder
  // that another user may create first.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  // The strings of pw lie in buf, so the folder is copied out before buf goes. A relative home is
  // refused, as it would depend on the working directory.
  std::string home = found->pw_dir ? found->pw_dir : "";
  if (home.empty() || home[0] != '/') return {};
  return home;
}

std::string userHiveDir() {
  const uid_t uid = ::geteuid();
  // Root's hive sits beside the machine hive, in a folder only root can reach.
  if (uid == 0) return machineStateDir() + "/registry/root";
  std::string r = ovlRoot();
  if (!r.empty()) return r + "/registry/users/" + std::to_string(uid);
  std::string home = homeDir();
  // An empty home must stay empty: appending to it would give a path at the root of the file
  // system.
  return home.empty() ? std::string() : home + "/.local/share/ovl/registry";
}

std::string usersHiveParentDir() { return machineStateDir() + "/registry/users"; }

// With OVL_ROOT=/srv/t, user 1000 gets /srv/t/registry/users/1000/1000.hive and root gets
// /srv/t/registry/root/0.hive.
std::string userHivePath() {
  std::string dir = userHiveDir();
  return dir.empty() ? std::string() : dir + "/" + std::to_string(::geteuid()) + ".hive";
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

namespace {
// The umask narrows what mkdir makes (a service manager may run the service with 0077): a folder made
// here gets the mode asked for, so that the users who must reach it can.
bool mkdirExact(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), mode) != 0) return false;
  ::chmod(path.c_str(), mode);
  return true;
}
}  // namespace

bool makeDir(const std::string& path) { return mkdirExact(path, 0755); }

bool makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (!mkdirExact(cur, mode) && errno != EEXIST) return false;
  }
  return isDirectory(path);
}

std::string moduleFileName() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminator, so the length must come from n.
  return std::string(buf, static_cast<size_t>(n));
}

std::string moduleDir() {
  std::string p = moduleFileName();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

}  // namespace ovl::platform
