/*
 * Carries file calls that take wide paths and handles over to POSIX system calls. A path is first
 * converted to UTF-8 in a stack buffer; a descriptor leaves as an offset handle and is turned back
 * before a write or close. Failures return FALSE or the invalid handle and set the last error,
 * mostly through one errno table. Nothing here allocates or keeps state of its own, which suits
 * use inside a crash filter.
 */
#include "platform/dump/fileapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <climits>

namespace {

// Handles are file descriptors moved clear of null and of INVALID_HANDLE_VALUE.
constexpr long kHandleBase = 0x10000;

// Descriptor 0 becomes 0x10000 and descriptor 3 becomes 0x10003, so even standard input gets a
// non-null handle.
HANDLE fdToHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<long>(fd) + kHandleBase); }

// UTF-16 to UTF-8 into a caller's buffer, without allocating. False if it does not fit.
bool narrow(LPCWSTR in, char* out, size_t cap) {
  size_t o = 0;
  for (size_t i = 0; in[i]; ++i) {
    // Looking at in[i + 1] stays within the text: in[i] is not the terminator, so the next unit is
    // at worst the terminator itself.
    unsigned cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written below as F0 9F
      // 98 80.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form, so the replacement character takes its
      // place.
      cp = 0xFFFD;
    }
    char buf[4];
    size_t n;
    if (cp < 0x80) {
      buf[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (cp >> 6));
      buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (cp >> 12));
      buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (cp >> 18));
      buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    // Using >= keeps one byte free for the terminator. On false the buffer is left unterminated
    // and must not be used.
    if (o + n >= cap) return false;
    for (size_t k = 0; k < n; ++k) out[o++] = buf[k];
  }
  out[o] = '\0';
  return true;
}

// Errors without an entry, such as a rename across file systems (EXDEV), come out as
// ERROR_ACCESS_DENIED.
DWORD errnoToError(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENAMETOOLONG: return ERROR_BAD_PATHNAME;
    case ENOSPC: return ERROR_WRITE_FAULT;
    default: return ERROR_ACCESS_DENIED;
  }
}

}  // namespace

namespace ovl::dump {
int handleToFd(HANDLE h) {
  long v = reinterpret_cast<long>(h);
  // Null and INVALID_HANDLE_VALUE both lie below the base. The upper bound keeps the cast to int
  // from cutting a large value down to some other descriptor.
  if (v < kHandleBase || v - kHandleBase > INT_MAX) return -1;
  return static_cast<int>(v - kHandleBase);
}
}  // namespace ovl::dump

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  char path[PATH_MAX];
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!narrow(lpFileName, path, sizeof path)) {
    SetLastError(ERROR_BAD_PATHNAME);
    return INVALID_HANDLE_VALUE;
  }
  bool rd = dwDesiredAccess & GENERIC_READ, wr = dwDesiredAccess & GENERIC_WRITE;
  // A request for neither read nor write access still opens for reading, since open needs one of
  // the three modes.
  int flags = O_CLOEXEC | (rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY);
  switch (dwCreationDisposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  int fd = ::open(path, flags, 0600);
  if (fd < 0) {
    SetLastError(errnoToError(errno));
    return INVALID_HANDLE_VALUE;
  }
  // The mode passed to open counts only when the file is created, so an existing file needs this
  // call to become owner-only.
  if (dwCreationDisposition == CREATE_ALWAYS) ::fchmod(fd, 0600);
  SetLastError(ERROR_SUCCESS);
  return fdToHandle(fd);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               void* lpOverlapped) {
  int fd = ovl::dump::handleToFd(hFile);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const char* p = static_cast<const char*>(lpBuffer);
  DWORD done = 0;
  // write may accept only part of the data, so the loop carries on from what was taken. A request
  // for zero bytes succeeds without a system call.
  while (done < nNumberOfBytesToWrite) {
    ssize_t n = ::write(fd, p + done, nNumberOfBytesToWrite - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<DWORD>(n);
  }
  // The count is stored before the failure check, so a caller also learns how much of a failed
  // write reached the file.
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
  if (done < nNumberOfBytesToWrite) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  int fd = ovl::dump::handleToFd(hObject);
  if (fd < 0 || ::close(fd) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
  char path[PATH_MAX];
  if (!lpFileName || !narrow(lpFileName, path, sizeof path)) {
    SetLastError(ERROR_BAD_PATHNAME);
    return FALSE;
  }
  if (::unlink(path) != 0) {
    SetLastError(errnoToError(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  char from[PATH_MAX], to[PATH_MAX];
  if (!lpExistingFileName || !lpNewFileName || !narrow(lpExistingFileName, from, sizeof from) ||
      !narrow(lpNewFileName, to, sizeof to)) {
    SetLastError(ERROR_BAD_PATHNAME);
    return FALSE;
  }
  // Without the replace flag, the kernel refuses an existing target in the same step as the
  // rename, leaving no gap between test and move; the caller sees ERROR_ALREADY_EXISTS.
  int rc = (dwFlags & MOVEFILE_REPLACE_EXISTING)
               ? ::rename(from, to)
               : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  if (rc != 0) {
    SetLastError(errnoToError(errno));
    return FALSE;
  }
  return TRUE;
}

// This equals INVALID_HANDLE_VALUE, so WriteFile and CloseHandle reject it.
HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

