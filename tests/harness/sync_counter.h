// Syncs of the files under a folder, counted while counting is on: SQLite's unix layer calls fsync
// and fdatasync directly, so definitions in the program itself see every one of them. The two are
// weak, so that several source files of a program may include this.
#pragma once
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovltest::syncs {

inline std::atomic<bool> counting{false};
inline std::atomic<int> count{0};
inline std::string folder;  // under seenLock

// One sync counted: the file's path and the thread that asked for it.
struct Sync {
  std::string path;
  std::thread::id thread;
};
inline std::mutex seenLock;
inline std::vector<Sync> seen;  // under seenLock

// Counts from now on the syncs of files whose path starts with prefix.
inline void start(const std::string& prefix) {
  {
    std::lock_guard<std::mutex> hold(seenLock);
    folder = prefix;
    seen.clear();
  }
  count = 0;
  counting = true;
}
// Stops counting; the syncs since start.
inline int stop() {
  counting = false;
  return count.exchange(0);
}
// The syncs counted since start, each with its file and thread (also while counting goes on).
inline std::vector<Sync> taken() {
  std::lock_guard<std::mutex> hold(seenLock);
  return seen;
}

inline void note(int fd) {
  if (!counting.load()) return;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = 0;
  std::lock_guard<std::mutex> hold(seenLock);
  if (!counting.load() || std::strncmp(target, folder.c_str(), folder.size()) != 0) return;
  ++count;
  seen.push_back({target, std::this_thread::get_id()});
}

}  // namespace ovltest::syncs

extern "C" __attribute__((weak)) int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  ovltest::syncs::note(fd);
  return real ? real(fd) : (errno = ENOSYS, -1);
}
extern "C" __attribute__((weak)) int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
  ovltest::syncs::note(fd);
  return real ? real(fd) : (errno = ENOSYS, -1);
}
