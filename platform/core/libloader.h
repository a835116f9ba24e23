// Dynamic libraries and module file names.
//
// LoadLibraryA loads only from the running executable's own folder, by full path, so neither the
// working directory nor a search path (LD_LIBRARY_PATH, the system folders) can supply a library:
//   - a bare file name ("libhwid.so") is loaded as "<executable folder>/<name>";
//   - a name holding "/" is accepted only when it is an absolute path whose folder is the
//     executable's folder (after resolving "." , ".." and symbolic links of the folder part);
//     any other such name is refused with ERROR_ACCESS_DENIED.
// A library that is not there, or is not a loadable library, gives ERROR_MOD_NOT_FOUND.
#pragma once
#include "platform/core/windef.h"

HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// Null with ERROR_PROC_NOT_FOUND when the library has no such export.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

// Full path of a loaded library, or of the running executable when hModule is null. Returns the
// length without the terminator; when the buffer is too small the path is cut (still terminated),
// nSize is returned and the last error is ERROR_INSUFFICIENT_BUFFER. 0 on failure.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// As above in UTF-16 code units.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
