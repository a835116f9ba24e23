/*
 * Reads process facts from the text files under /proc. processStartTicks gives a start in ticks
 * since boot, which startTicksToTime adds to the boot time. unixListenerHolders works in two
 * passes: it collects the inodes of the sockets listening at the path, then looks through each
 * readable process's descriptors for links to one of them.
 */
#include "platform/core/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace ovl::platform {

std::optional<unsigned long long> processStartTicks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p) return std::nullopt;
  ++p;
  // Field 3 is the state; field 22 the start time.
  int field = 2;
  char state = '?';
  unsigned long long start = 0;
  char* save = nullptr;
  for (char* tok = ::strtok_r(p, " ", &save); tok; tok = ::strtok_r(nullptr, " ", &save)) {
    // Counting starts from 2, pid and name, so the first token after the ')' is field 3.
    ++field;
    if (field == 3) state = tok[0];
    if (field == 22) {
      start = std::strtoull(tok, nullptr, 10);
      break;
    }
  }
  // The count stays below 22 when the text ends early. A zombie still has a readable start time,
  // so its state has to rule it out.
  if (field != 22 || state == 'Z' || state == 'X') return std::nullopt;
  return start;
}

long long startTicksToTime(unsigned long long ticks) {
  // The boot time is in /proc/stat.
  long long boot = 0;
  if (FILE* f = std::fopen("/proc/stat", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "btime %lld", &boot) == 1) break;
    std::fclose(f);
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  // Whole seconds only: with 100 ticks a second, 250 ticks after a boot at 1000 give 1002.
  return boot > 0 && hz > 0 ? boot + static_cast<long long>(ticks / static_cast<unsigned long long>(hz)) : 0;
}

std::vector<pid_t> unixListenerHolders(const std::string& path) {
  // The socket table: "Num RefCount Protocol Flags Type St Inode Path"; a listener has the flag
  // __SO_ACCEPTCON (00010000) and the state 01.
  std::set<std::string> inodes;
  if (FILE* f = std::fopen("/proc/net/unix", "re")) {
    char* line = nullptr;
    std::size_t cap = 0;
    for (bool heading = true; ::getline(&line, &cap, f) > 0; heading = false) {
      if (heading) continue;
      char flags[32], type[16], state[16], inode[32];
      int pathAt = 0;
      // %n is not counted in sscanf's result, so 4 means every field was read, and pathAt then
      // tells where the path begins, blanks in it included.
      if (std::sscanf(line, "%*s %*s %*s %31s %15s %15s %31s %n", flags, type, state, inode, &pathAt) != 4 ||
          pathAt == 0)
        continue;
      std::string name = line + pathAt;
      while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
      // Stored in the form a descriptor's link has: inode 4321 becomes "socket:[4321]".
      if (name == path && std::strtoul(flags, nullptr, 16) & 0x10000) inodes.insert(std::string("socket:[") + inode + "]");
    }
    std::free(line);
    std::fclose(f);
  }
  std::vector<pid_t> holders;
  if (inodes.empty()) return holders;
  DIR* proc = ::opendir("/proc");
  if (!proc) return holders;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Passes over entries that are not pids, such as "self", where strtol gives 0.
    if (pid <= 0 || *end) continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    // The folder cannot be opened when the process has ended or this user may not look into it;
    // the search goes on without it.
    if (!fds) continue;
    bool holds = false;
    // Stops at the first match, so a process with several descriptors of the socket is listed
    // once.
    while (dirent* fd = holds ? nullptr : ::readdir(fds)) {
      // A longer target is cut to 63 characters, more than any stored socket text has, so it
      // cannot match by mistake.
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      holds = inodes.count(target) > 0;
    }
    ::closedir(fds);
    if (holds) holders.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return holders;
}

}  // namespace ovl::platform
