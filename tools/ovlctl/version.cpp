// ovlctl version FILE: the file's four-part version, or a line saying it has none (exit status 1).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/core/winerror.h"
#include "platform/core/winver.h"
#include "tools/ovlctl/commands.h"

namespace {

const char* reason(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "cannot be read";
    case ERROR_BAD_PATHNAME: return "bad path name";
    default: return "cannot be read";
  }
}

}  // namespace

int cmdVersion(const Args& args) {
  if (args.size() != 1 || args[0].empty()) {
    std::fputs("usage: ovlctl version FILE\n", stderr);
    return 2;
  }
  const std::string& file = args[0];
  // Only a regular file has a version: opening a FIFO or a device would wait or read for ever.
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "ovlctl version: %s is not a regular file\n", file.c_str());
    return 1;
  }
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
  if (size == 0) {
    const DWORD err = GetLastError();
    if (err == ERROR_RESOURCE_TYPE_NOT_FOUND)
      std::fprintf(stderr, "ovlctl version: %s has no version information\n", file.c_str());
    else
      std::fprintf(stderr, "ovlctl version: %s: %s (%d)\n", file.c_str(), reason(err), static_cast<int>(err));
    return 1;
  }
  std::vector<char> info(size);
  LPVOID fixed = nullptr;
  UINT len = 0;
  if (!GetFileVersionInfoA(file.c_str(), handle, size, info.data()) ||
      !VerQueryValueA(info.data(), "\\", &fixed, &len) || len < sizeof(VS_FIXEDFILEINFO)) {
    std::fprintf(stderr, "ovlctl version: %s has no version information\n", file.c_str());
    return 1;
  }
  const auto* ffi = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  std::printf("%u.%u.%u.%u\n", static_cast<unsigned>(ffi->dwFileVersionMS >> 16),
              static_cast<unsigned>(ffi->dwFileVersionMS & 0xFFFF), static_cast<unsigned>(ffi->dwFileVersionLS >> 16),
              static_cast<unsigned>(ffi->dwFileVersionLS & 0xFFFF));
  return 0;
}
