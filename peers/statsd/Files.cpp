/*
 * Checks who can change the folders and files that are to be written, and creates the files with
 * access for the running user only. trustedPath makes a path real and judges its folder; the other
 * functions take a path as given and do not look at the folder again. A failure comes back as an
 * empty path or false, with the reason in error.
 */
#include "peers/statsd/Files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/core/privatefile.h"

namespace statsd {

namespace {

std::string modeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

}  // namespace

std::string trustedPath(const std::string& file, std::string& error) {
  const std::filesystem::path p(file);
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") {
    error = file + " names no file";
    return {};
  }
  // A bare name such as stats.db has no parent path and is taken to lie in the current folder.
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
  // realpath allocates its result with malloc, hence free as the deleter. Only the folder is
  // resolved: the name is joined on as it was, and a link there is for ownFileOrNone to find.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) {
    error = "the folder " + folder + " of " + file + ": " + std::strerror(errno);
    return {};
  }
  const std::string dir = real.get();
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = dir + " is no folder";
    return {};
  }
  if (!trustedOwner(st.st_uid)) {
    error = "the folder " + dir + " of " + file + " belongs to user " + std::to_string(st.st_uid) +
            ", not to root or this user";
    return {};
  }
  // 022 is write access for group and others: mode 0755 passes, while 0775 and 1777 are refused.
  if (st.st_mode & 022) {
    error = "the folder " + dir + " of " + file + " can be written by other users (mode " + modeText(st.st_mode) +
            "); use a folder of your own";
    return {};
  }
  return (std::filesystem::path(dir) / name).string();
}

bool ownFileOrNone(const std::string& path, std::string& error) {
  struct stat st{};
  // lstat reports on a link itself, where stat would follow it and describe its target.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) error = path + " is a symbolic link";
  else if (!S_ISREG(st.st_mode)) error = path + " is not a regular file";
  else if (st.st_uid != ::geteuid()) error = path + " belongs to user " + std::to_string(st.st_uid) + ", not to this user";
  return error.empty();
}

bool makePrivate(const std::string& path, std::string& error) {
  if (!ownFileOrNone(path, error)) return false;
  FILE* f = ovl::platform::openOwnAppendFile(path, 0600);
  if (f == nullptr) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

bool writePrivateFile(const std::string& path, const std::string& text, std::string& error) {
  const std::string tmp = path + ".tmp";
  // Whatever lies at the temporary name goes first: the new file is created afresh.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    error = "cannot remove " + tmp + ": " + std::strerror(errno);
    return false;
  }
  FILE* f = ovl::platform::openOwnAppendFile(tmp, 0600);
  if (f == nullptr) {
    error = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so that the file is closed after a short write too. Its result counts
  // because buffered text may reach the file only then.
  if (std::fclose(f) != 0 || !written) {
    error = "cannot write " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  // Both names lie in one folder, so the rename replaces path in a single step.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace statsd
