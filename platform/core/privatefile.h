// Files a process keeps for itself (its logs): folders that only its own user can write, files opened
// without following a symlink, text written with CR LF line ends.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace ovl::platform {

// A real folder (no symlink) of the effective user that neither group nor others may write.
bool ownPrivateFolder(const std::string& path);

// Opens path for appending, creating it with mode; kept only when it is a regular file of the
// effective user (its mode is set to mode). Null otherwise.
FILE* openOwnAppendFile(const std::string& path, mode_t mode);

// Writes the folder's entries to the disk (fsync of the folder): after a file in it was created,
// renamed or deleted, so that the change outlives a power cut. False when it could not be done.
bool syncFolder(const std::string& path);
// Why this user cannot make or write files in folder: its deepest level that exists and the system's
// reason ("/var/lib/ovl: Read-only file system"); empty when it can.
std::string whyNotWritable(const std::string& folder);
// The folder that holds path ("." for a bare name).
std::string folderOf(const std::string& path);

// Writes n bytes with every "\n" as "\r\n", as a text-mode stream does.
void writeCrLf(FILE* f, const char* s, std::size_t n);

}  // namespace ovl::platform
