// Dynamic libraries and module file names.
//
// LoadLibraryA loads only from the running executable's own folder, by full path, so neither the
// working directory nor a search path (LD_LIBRARY_PATH, the system folders) can supply a library:
//   - a bare file name ("libhwid.so") is loaded as "<executable folder>/<name>";
//   - a name holding "/" is accepted only when it is an absolute path whose folder is the
//     executable's folder (after resolving "." , ".." and symbolic links of the folder part);
//     any other such name is refused with ERROR_ACCESS_DENIED.
// A library that is not there, or is not a loadable library, gives ERROR_MOD_NOT_FOUND.
// The system's own modules (such as "ntdll.dll"), once registered, are served by their name ahead of
// the executable's folder, as Windows serves its known libraries.
#pragma once
#include "platform/core/windef.h"

namespace ovl::platform {
// The file of the hardware-id library beside the programs.
inline constexpr const char* kHwIdLibraryFile = "libhwid.so";
// A library of the program's own folder, by its file name (LoadLibraryA keeps to that folder here).
inline HMODULE loadOwnLibrary(LPCSTR fileName);
// A system module: its exports by name (null for one it does not have at this moment).
using SystemModuleExports = FARPROC (*)(const char* procName);
// Registers a system module under its file name (compared without regard to ASCII case). The
// registration lives for the process.
void registerSystemModule(const char* fileName, SystemModuleExports exports);
}  // namespace ovl::platform

HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// Null with ERROR_PROC_NOT_FOUND when the library has no such export.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);
// A system module by its file name (no reference is taken), or null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR lpModuleName);

// Full path of a loaded library, or of the running executable when hModule is null. Returns the
// length without the terminator; when the buffer is too small the path is cut (still terminated),
// nSize is returned and the last error is ERROR_INSUFFICIENT_BUFFER. 0 on failure.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// As above in UTF-16 code units.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

inline HMODULE ovl::platform::loadOwnLibrary(LPCSTR fileName) { return LoadLibraryA(fileName); }
