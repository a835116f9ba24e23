// Files by handle, the current process, and the executable's own path. Every call here is
// async-signal-safe (a crash filter uses them).
#pragma once
#include "platform/core/windef.h"
#include "platform/core/winerror.h"

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<long>(-1)))

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Files this creates are readable and writable by their owner only (mode 0600); CREATE_ALWAYS also
// gives an existing file that mode. INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               void* lpOverlapped);
BOOL CloseHandle(HANDLE hObject);
// Removes a name (a symlink itself, never its target).
BOOL DeleteFileW(LPCWSTR lpFileName);
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
// Renames within one file system; with MOVEFILE_REPLACE_EXISTING a file (or symlink) already at the
// new name is replaced, never written through.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);

// The pseudo handle of the current process, as on Windows.
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();

// GetModuleFileNameW comes from the library loader (one definition for every program that links
// both): a path that does not fit is cut, terminated, and reported with ERROR_INSUFFICIENT_BUFFER and nSize.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

namespace ovl::dump {
// A file descriptor for a HANDLE from CreateFileW (-1 for anything else).
int handleToFd(HANDLE h);
}  // namespace ovl::dump
