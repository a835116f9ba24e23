// Files a process keeps for itself (its logs): folders that only its own user can write, files opened
// without following a symlink, text written with CR LF line ends.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace ovl::platform {

// A real folder (no symlink) of the effective user that neither group nor others may write.
bool ownPrivateFolder(const std::string& path);

// Opens path for appending, creating it with mode; kept only when it is a regular file of the
// effective user (its mode is set to mode). Null otherwise.
FILE* openOwnAppendFile(const std::string& path, mode_t mode);

// A log entry as a text-mode stream writes it: every "\n" of entry as "\r\n", and one "\r\n" more
// to end it. out holds at least 2 * strlen(entry) + 2 bytes; returns how many it was given.
std::size_t crLfEntry(const char* entry, char* out);

// A log file of the process's own (opened as openOwnAppendFile opens it) that never grows past
// maxSize bytes by this process's writes: before a write would take it past, the file becomes
// "<path>.1", replacing an older one, and a new file is begun. Once open it stays open until the
// process ends or close() is called. Not thread-safe: its writer holds its own lock.
class OwnLogFile {
 public:
  constexpr OwnLogFile(long maxSize, mode_t mode) : maxSize_(maxSize), mode_(mode) {}
  OwnLogFile(const OwnLogFile&) = delete;
  OwnLogFile& operator=(const OwnLogFile&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  bool open(const std::string& path);
  // Writes the bytes as they are and flushes them; dropped when no file is open.
  void write(const char* data, std::size_t n);
  // Has what was written reach the disk (fdatasync), so that it outlives a power cut.
  void sync();
  void close();

 private:
  void turnOver();

  const long maxSize_;
  const mode_t mode_;
  FILE* file_ = nullptr;
  // A plain buffer rather than a std::string, so that the file can be constant-initialised with every
  // standard library: a line logged while other globals are still being built finds it ready.
  char path_[4096] = {};
  long size_ = 0;  // what this process wrote, from the size the file had when it was opened
};

// Writes the folder's entries to the disk (fsync of the folder): after a file in it was created,
// renamed or deleted, so that the change outlives a power cut. False when it could not be done.
bool syncFolder(const std::string& path);
// Why this user cannot make or write files in folder: its deepest level that exists and the system's
// reason ("/var/lib/ovl: Read-only file system"); empty when it can.
std::string whyNotWritable(const std::string& folder);
// The folder that holds path ("." for a bare name).
std::string folderOf(const std::string& path);

// What claimOwnFile found: the file is (now) a regular file of the effective user's, or it is there
// and is not, or it could not be opened at all.
enum class FileClaim { Own, Foreign, Unopened };
// Makes path readable by its owner alone, or takes it when it is there, only as a regular file of the
// effective user's and never through a link; one that this user may only read is still taken.
FileClaim claimOwnFile(const std::string& path);
// Whether path is a regular file (no link) of root's or the effective user's that only its owner may
// write; when it is not, why holds the reason.
bool trustedFile(const std::string& path, std::string& why);
// Up to max bytes of path, opened without following a link; empty when it is no regular file.
// nullopt when it cannot be opened, with the system's reason in why.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t max, std::string& why);
// The size of path when it is a regular file itself (no link), else -1.
long long regularFileSize(const std::string& path);
// Whether anything has that name, a dangling link included.
bool entryExists(const std::string& path);
// Renames from to to unless to exists; false when it cannot.
bool renameNoReplace(const std::string& from, const std::string& to);
// Renames from to to, replacing what to is (a link itself, never what it points to); false with
// errno set when it cannot.
bool renameReplacing(const std::string& from, const std::string& to);
bool removeFile(const std::string& path);
// The size of an open file, 0 when it cannot be told; and its contents written to the disk.
long openFileSize(FILE* file);
void syncOpenFile(FILE* file);

}  // namespace ovl::platform
