// A process's own files on Windows: owned by its user, opened without following a reparse point.
#include "platform/core/privatefile.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "platform/core/knownfolders.h"
#include "platform/core/windef.h"
#include "platform/win/core/owner.h"

namespace ovl::platform {

bool ownPrivateFolder(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  return win::ownedByCaller(path);
}

namespace {
// The system's words for an error, without the full stop: "Access is denied".
std::string systemReason(DWORD error) {
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text, sizeof text,
                 nullptr);
  std::string reason = text;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) reason.pop_back();
  return reason.empty() ? "error " + std::to_string(error) : reason;
}

// Whether the open handle is of a regular file on a disk that is not a reparse point.
bool regularHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(h, &info) &&
         !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
         GetFileType(h) == FILE_TYPE_DISK;
}

// The handle is kept only for a regular file that is not a reparse point.
HANDLE openOwnAppendHandle(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  if (!regularHandle(h) || !win::handleOwnedByCaller(h)) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}
}  // namespace

FILE* openOwnAppendFile(const std::string& path, mode_t) {
  HANDLE h = openOwnAppendHandle(path);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  FILE* f = _fdopen(fd, "ab");
  if (f == nullptr) _close(fd);
  return f;
}


// NTFS keeps a folder's entries in its journal: a rename or delete outlives a power cut once the
// file's own data was flushed. Nothing is asked of the folder.
bool syncFolder(const std::string& path) { return isDirectory(path); }

std::string whyNotWritable(const std::string& folder) {
  std::string at = folder;
  while (!at.empty() && GetFileAttributesA(at.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const std::string up = folderOf(at);
    if (up == at || up == ".") break;
    at = up;
  }
  const DWORD a = GetFileAttributesA(at.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
    // A folder is writable when a file can be made in it.
    char probe[MAX_PATH];
    if (GetTempFileNameA(at.c_str(), "ovl", 0, probe) != 0) {
      DeleteFileA(probe);
      return {};
    }
  }
  return at + ": " + systemReason(GetLastError());
}

FileClaim claimOwnFile(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // A file on a read-only disk (or one this user may only read) is still taken, for reading.
  if (h == INVALID_HANDLE_VALUE && (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_WRITE_PROTECT))
    h = CreateFileA(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileClaim::Unopened;
  const bool own = regularHandle(h) && win::handleOwnedByCaller(h);
  CloseHandle(h);
  return own ? FileClaim::Own : FileClaim::Foreign;
}

bool trustedFile(const std::string& path, std::string& why) {
  const DWORD a = GetFileAttributesA(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    why = "The system cannot find the file specified";
    return false;
  }
  if ((a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || !win::ownedByCaller(path)) {
    why = "not a regular file of an administrator's or this user's";
    return false;
  }
  return true;
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t max, std::string& why) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = systemReason(GetLastError());
    return std::nullopt;
  }
  std::string text(max, '\0');
  DWORD got = 0;
  if (!regularHandle(h) || !ReadFile(h, text.data(), static_cast<DWORD>(max), &got, nullptr)) got = 0;
  CloseHandle(h);
  text.resize(got);
  return text;
}

long long regularFileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &d) ||
      (d.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return -1;
  return (static_cast<long long>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

bool entryExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// MoveFileEx without MOVEFILE_REPLACE_EXISTING never replaces.
bool renameNoReplace(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), 0) != FALSE;
}

bool renameReplacing(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return false;
}

bool removeFile(const std::string& path) { return DeleteFileA(path.c_str()) != FALSE; }

long openFileSize(FILE* file) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), &size) ? static_cast<long>(size.QuadPart)
                                                                                        : 0;
}

void syncOpenFile(FILE* file) { FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))); }

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);  // "C:\\"
  return path.substr(0, slash);
}

}  // namespace ovl::platform
