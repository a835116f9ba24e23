/*
 * Gives a benchmark run its own directory tree by pointing three environment variables into it,
 * with helpers for file sizes and ports. The constructor saves the old values, and the destructor
 * restores them after deleting the tree. The environment belongs to the whole process, so nested
 * roots must be destroyed in reverse order of creation.
 */
#include "bench/bench_root.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "servicelog/servicelog_test.h"

namespace ovlbench {

namespace {
// Fixed before the first root points TEMP into itself.
const std::string& scratchDir() {
  // Read once per process; an empty TMPDIR counts as unset.
  static const std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
  }();
  return dir;
}
std::optional<std::string> getVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// nullopt removes the variable, while an empty string leaves it set but empty.
void putVar(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace

BenchRoot::BenchRoot() : oldRoot_(getVar("OVL_ROOT")), oldAppData_(getVar("APPDATA")), oldTemp_(getVar("TEMP")) {
  std::string tmpl = scratchDir() + "/ovlbench-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // On failure root_ stays empty, so ok() is false and the destructor leaves the environment
  // alone.
  if (!::mkdtemp(buf.data())) return;
  root_ = buf.data();
  std::error_code ec;
  std::filesystem::create_directories(root_ + "/home/AppData", ec);
  std::filesystem::create_directories(root_ + "/tmp", ec);
  ::setenv("OVL_ROOT", root_.c_str(), 1);
  ::setenv("APPDATA", (root_ + "/home/AppData").c_str(), 1);
  ::setenv("TEMP", (root_ + "/tmp").c_str(), 1);
  resetServiceLogForTest();
}

BenchRoot::~BenchRoot() {
  if (root_.empty()) return;
  resetServiceLogForTest();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  putVar("OVL_ROOT", oldRoot_);
  putVar("APPDATA", oldAppData_);
  putVar("TEMP", oldTemp_);
}

std::uint64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  // Any error gives 0, the same result as an empty file.
  return ec ? 0 : n;
}

std::uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose at bind; getsockname then reads the choice back.
  a.sin_port = 0;
  std::uint16_t port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  // Still 0 if bind or getsockname failed.
  return port;
}

}  // namespace ovlbench
