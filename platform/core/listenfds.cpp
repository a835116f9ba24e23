/*
 * Takes over the descriptors announced in LISTEN_PID and LISTEN_FDS and later finds the one that
 * listens at a given path. takeHandedSockets must run first: it fills g_handed, and
 * handedListeningSocket searches that list alone, giving -1 while it is empty. One mutex guards
 * the list and the flag that makes the taking happen once.
 */
#include "platform/core/listenfds.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace ovl::platform {

namespace {

constexpr int kFirstHanded = 3;
// More than any unit hands over; a larger count is no hand-over of ours.
constexpr long kMaxHanded = 4096;

std::mutex g_lock;
bool g_taken = false;
std::vector<int> g_handed;

// A decimal number from 1 to max, the whole text; 0 otherwise.
long positive(const char* text, long max) {
  if (!text || !*text) return 0;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
    // Checked after each digit, so that a long text stops early: with max 4096, "4097" and "99999"
    // both give 0.
    if (v > max) return 0;
  }
  return v;
}

bool isListeningUnixStreamAt(int fd, const std::string& path) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return false;
  sockaddr_un addr{};
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) return false;
  const size_t offset = offsetof(sockaddr_un, sun_path);
  if (len <= offset) return false;
  // The name ends at a null byte or at the length the kernel returned, whichever comes first,
  // since sun_path need not be terminated.
  const size_t n = ::strnlen(addr.sun_path, len - offset);
  return path.size() == n && std::memcmp(addr.sun_path, path.data(), n) == 0;
}

}  // namespace

int takeHandedSockets() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_taken) return static_cast<int>(g_handed.size());
  g_taken = true;
  const long pid = positive(std::getenv("LISTEN_PID"), 0x7fffffff);
  const long count = positive(std::getenv("LISTEN_FDS"), kMaxHanded);
  // A missing or malformed LISTEN_PID gave 0, which is no process's own pid. With LISTEN_FDS=2 the
  // loop visits 3 and 4; a count of 0 visits none.
  if (pid == static_cast<long>(::getpid())) {
    for (int fd = kFirstHanded; fd < kFirstHanded + count; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0) continue;  // not open: nothing handed there
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      g_handed.push_back(fd);
    }
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return static_cast<int>(g_handed.size());
}

int handedListeningSocket(const std::string& path) {
  std::lock_guard<std::mutex> g(g_lock);
  for (int fd : g_handed)
    if (isListeningUnixStreamAt(fd, path)) return ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstHanded);
  return -1;
}

}  // namespace ovl::platform
