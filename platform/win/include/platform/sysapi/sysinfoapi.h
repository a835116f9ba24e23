// The system-information calls of the Windows API that the system probe makes, from the system.
#pragma once
#include <string>

#include "platform/core/windef.h"
#include "platform/core/wide.h"

// Exports reached through GetProcAddress only, as the probe finds them.
using RtlGetNtVersionNumbersProc = void(WINAPI*)(DWORD* major, DWORD* minor, DWORD* build);
using GetProductInfoProc = BOOL(WINAPI*)(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor, DWORD* productType);
using GetNativeSystemInfoProc = void(WINAPI*)(LPSYSTEM_INFO info);
using IsWow64ProcessProc = BOOL(WINAPI*)(HANDLE process, PBOOL wow64);

inline DWORD VerLanguageNameW(DWORD lang, char16_t* name, DWORD room) {
  return VerLanguageNameW(lang, ovl::platform::wide(name), room);
}

namespace ovl::platform {
// The family of the operating system the machine runs.
inline std::string osFamilyName() { return "Windows"; }
}  // namespace ovl::platform
