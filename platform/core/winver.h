// File version resources: the four-part file version that the build stamps into every executable,
// read back from the file by its path. A file without the stamp has no version information.
#pragma once
#include <string>

#include "platform/core/windef.h"

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;       // 0xFEEF04BD
  DWORD dwStrucVersion;    // 0x00010000
  DWORD dwFileVersionMS;   // major << 16 | minor
  DWORD dwFileVersionLS;   // build << 16 | revision
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BDu;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000u;
constexpr DWORD VOS__WINDOWS32 = 0x00000004u;
constexpr DWORD VFT_APP = 0x00000001u;

// Size in bytes of the file's version information, 0 when it has none (GetLastError:
// ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_RESOURCE_TYPE_NOT_FOUND...). *lpdwHandle is set to 0.
DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle);
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);

// Copies the version information into lpData (dwLen bytes, at least the size above).
BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);

// Looks up a block of the version information. Only the root block "\" exists: *lplpBuffer points
// into pBlock at its VS_FIXEDFILEINFO and *puLen is that structure's size.
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

// The running program's file version as "a.b.c.d", read through the calls above from its module path.
// On failure: false, and in failure the line its caller logs at level 4 (empty when the program only
// has no version information).
bool programFileVersion(std::string& version, std::string& failure);

// What --version prints: "NAME a.b.c.d" on standard output, the running program's own version.
// Returns the exit status: 0, or 1 with the reason on standard error when it has none.
int printProgramVersion(const char* name);
