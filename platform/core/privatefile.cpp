/*
 * Opens, checks, renames and syncs files on a POSIX system. The functions that open a file and
 * judge its owner or type do so by fstat on the descriptor they hold, so the answer concerns the
 * very file opened even if the name is moved meanwhile. O_NOFOLLOW refuses a link in the last part
 * of the path only. Failures come back as return values, some with the system's reason.
 */
#include "platform/core/privatefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovl::platform {

bool ownPrivateFolder(const std::string& path) {
  struct stat st{};
  // lstat sees a link as itself, so a link to a folder fails S_ISDIR. Mode 0755 passes; 0775 does
  // not, as 0775 & 022 leaves 020.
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
  // The umask may have cleared bits when the file was created, and an older file may have another
  // mode; fchmod is not subject to the umask.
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
  // Climbs to the first level that exists: with only /a there, "/a/b/c" becomes "/a/b", then "/a",
  // and that one is tested.
  std::string at = folder;
  while (!at.empty() && at != "/" && ::access(at.c_str(), F_OK) != 0) at = folderOf(at);
  if (::access(at.c_str(), W_OK) == 0) return {};
  return at + ": " + std::strerror(errno);
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/x" gives "/" and not an empty text; "a/b" gives "a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

FileClaim claimOwnFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // A file on a read-only disk (or one this user may only read) is still taken, for reading.
  if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FileClaim::Unopened;
  struct stat st{};
  const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  // The mode is changed only after the owner is known, so a foreign file is left as it was.
  if (own && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  ::close(fd);
  return own ? FileClaim::Own : FileClaim::Foreign;
}

bool trustedFile(const std::string& path, std::string& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  const bool trusted = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0;
  // Saved before close can change it. It is used only when open failed, where the && chain stopped
  // before fstat.
  const int openErrno = errno;
  if (fd >= 0) ::close(fd);
  if (!trusted)
    why = fd >= 0 ? "not a regular file of root's or this user's that only its owner may write"
                  : std::string(std::strerror(openErrno));
  return trusted;
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t max, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  std::string text(max, '\0');
  struct stat st{};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text.data(), max);
  ::close(fd);
  // Cut to what was read. A failed read or a wrong file type also ends here, as an empty text with
  // why untouched.
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

long long regularFileSize(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

bool entryExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Other errors are final, such as EEXIST when the target is there; only a missing feature leads
  // to the link.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  // When the unlink fails, the result is false although the file now has both names.
  return ::unlink(from.c_str()) == 0;
}

bool renameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

long openFileSize(FILE* file) {
  struct stat st{};
  return ::fstat(::fileno(file), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

void syncOpenFile(FILE* file) { ::fdatasync(::fileno(file)); }

}  // namespace ovl::platform
