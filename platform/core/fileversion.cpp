// The running program's file version, through the version calls of platform/core/winver.h.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/core/libloader.h"
#include "platform/core/winerror.h"
#include "platform/core/winver.h"

bool programFileVersion(std::string& version, std::string& failure) {
  failure.clear();
  char file[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(nullptr, file, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    // A cut path would name another file.
    failure = "Service GetModuleFileNameA failed, error=" +
              std::to_string(static_cast<int>(n ? ERROR_INSUFFICIENT_BUFFER : GetLastError()));
    return false;
  }
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(file, &handle);
  if (size == 0) return false;
  std::vector<char> info(size);
  if (!GetFileVersionInfoA(file, handle, size, info.data())) {
    failure = "GetFileVersionInfoA failed, error=" + std::to_string(static_cast<int>(GetLastError()));
    return false;
  }
  LPVOID fixed = nullptr;
  UINT len = 0;
  if (!VerQueryValueA(info.data(), "\\", &fixed, &len) || fixed == nullptr || len < sizeof(VS_FIXEDFILEINFO)) {
    failure = "VerQueryValueA failed, error=" + std::to_string(static_cast<int>(GetLastError()));
    return false;
  }
  const auto* ffi = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(ffi->dwFileVersionMS >> 16),
                static_cast<int>(ffi->dwFileVersionMS & 0xFFFF), static_cast<int>(ffi->dwFileVersionLS >> 16),
                static_cast<int>(ffi->dwFileVersionLS & 0xFFFF));
  version = text;
  return true;
}

int printProgramVersion(const char* name) {
  std::string version, failure;
  if (!programFileVersion(version, failure)) {
    std::fprintf(stderr, "%s: no version: %s\n", name, failure.empty() ? "the program carries no version stamp" : failure.c_str());
    return 1;
  }
  std::printf("%s %s\n", name, version.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
