// Syncs of the files under a folder, counted while counting is on: SQLite's unix layer calls fsync
// and fdatasync directly, so definitions in the program itself see every one of them. Include this
// in one source file of a program only: it defines the two functions.
#pragma once
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace ovltest::syncs {

inline std::atomic<bool> counting{false};
inline std::atomic<int> count{0};
inline std::string folder;  // set before counting starts, read only while it runs

// Counts from now on the syncs of files whose path starts with prefix.
inline void start(const std::string& prefix) {
  folder = prefix;
  count = 0;
  counting = true;
}
// Stops counting; the syncs since start.
inline int stop() {
  counting = false;
  return count.exchange(0);
}

inline void note(int fd) {
  if (!counting.load()) return;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = 0;
  if (std::strncmp(target, folder.c_str(), folder.size()) == 0) ++count;
}

}  // namespace ovltest::syncs

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  ovltest::syncs::note(fd);
  return real ? real(fd) : (errno = ENOSYS, -1);
}
extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  ovltest::syncs::note(fd);
  return real ? real(fd) : (errno = ENOSYS, -1);
}
