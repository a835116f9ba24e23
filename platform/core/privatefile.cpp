#include "platform/core/privatefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovl::platform {

bool ownPrivateFolder(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

FILE* openOwnAppendFile(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return nullptr;
  }
  if ((st.st_mode & 07777) != mode) ::fchmod(fd, mode);
  FILE* f = ::fdopen(fd, "ab");
  if (f == nullptr) ::close(fd);
  return f;
}

bool syncFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string whyNotWritable(const std::string& folder) {
  std::string at = folder;
  while (!at.empty() && at != "/" && ::access(at.c_str(), F_OK) != 0) at = folderOf(at);
  if (::access(at.c_str(), W_OK) == 0) return {};
  return at + ": " + std::strerror(errno);
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void writeCrLf(FILE* f, const char* s, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == '\n') {
      if (i > start) std::fwrite(s + start, 1, i - start, f);
      std::fwrite("\r\n", 1, 2, f);
      start = i + 1;
    }
  }
  if (n > start) std::fwrite(s + start, 1, n - start, f);
}

}  // namespace ovl::platform
