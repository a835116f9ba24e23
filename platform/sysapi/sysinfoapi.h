// The system-information calls of the Windows API that the system probe makes.
//
// With a fixture file ($OVL_ROOT/wmi.json, see machine.h) every answer comes from its "api" object;
// otherwise from this machine. This machine has no Windows version: live, GetVersionExW fails with
// ERROR_NOT_SUPPORTED, and ntdll.dll and kernel32.dll (served by LoadLibraryA and GetModuleHandleA)
// export neither RtlGetNtVersionNumbers nor GetProductInfo.
#pragma once
#include <string>

#include "platform/core/windef.h"

using LANGID = WORD;
using PBOOL = BOOL*;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  ULONGLONG dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;
constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
LANGID GetUserDefaultLangID();
// The language's name as Windows spells it; the characters written without the terminator, 0 when
// the language is unknown (the buffer then holds the empty text).
DWORD VerLanguageNameW(DWORD wLang, LPWSTR szLang, DWORD cchLang);
int GetSystemMetrics(int nIndex);
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);

// Exports reached through GetProcAddress only, as the probe finds them.
using RtlGetNtVersionNumbersProc = void (*)(DWORD* major, DWORD* minor, DWORD* build);
using GetProductInfoProc = BOOL (*)(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor, DWORD* productType);
using GetNativeSystemInfoProc = void (*)(LPSYSTEM_INFO info);
using IsWow64ProcessProc = BOOL (*)(HANDLE process, PBOOL wow64);

namespace ovl::platform {
// The family of the operating system the machine runs: "Linux" here, or the fixture's "OsFamily"
// ("Windows" when the fixture does not say).
std::string osFamilyName();
}  // namespace ovl::platform
