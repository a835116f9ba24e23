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

bool OwnLogFile::open(const std::string& path) {
  close();
  if (path.size() >= sizeof path_) return false;
  file_ = openOwnAppendFile(path, mode_);
  if (file_ == nullptr) return false;
  std::memcpy(path_, path.c_str(), path.size() + 1);
  struct stat st{};
  size_ = ::fstat(::fileno(file_), &st) == 0 ? static_cast<long>(st.st_size) : 0;
  return true;
}

void OwnLogFile::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void OwnLogFile::turnOver() {
  close();
  // One generation is kept. Should the old file not move, it goes, so that the bound holds.
  if (::rename(path_, (std::string(path_) + ".1").c_str()) != 0) ::unlink(path_);
  file_ = openOwnAppendFile(path_, mode_);
  size_ = 0;
}

void OwnLogFile::write(const char* data, std::size_t n) {
  if (file_ != nullptr && size_ > 0 && size_ + static_cast<long>(n) > maxSize_) turnOver();
  if (file_ == nullptr) return;
  std::fwrite(data, 1, n, file_);
  std::fflush(file_);
  size_ += static_cast<long>(n);
}

void OwnLogFile::sync() {
  if (file_ != nullptr) ::fdatasync(::fileno(file_));
}

std::size_t crLfEntry(const char* entry, char* out) {
  std::size_t length = 0;
  for (const char* c = entry; *c; ++c) {
    if (*c == '\n') out[length++] = '\r';
    out[length++] = *c;
  }
  out[length++] = '\r';
  out[length++] = '\n';
  return length;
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

}  // namespace ovl::platform
