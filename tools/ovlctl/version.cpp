// ovlctl version FILE: the file's four-part version, or a line saying it has none (exit status 1).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/core/winerror.h"
#include "platform/core/winver.h"
#include "tools/ovlctl/commands.h"
#include "tools/ovlctl/help.h"

namespace {

const char* reason(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_PATH_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "cannot be read";
    case ERROR_BAD_PATHNAME: return "bad path name";
    default: return "cannot be read";
  }
}

}  // namespace

// Fills version when it returns true and why when it returns false; the other string is not
// touched.
bool readFileVersion(const std::string& file, std::string& version, std::string& why) {
  // Only a regular file has a version: opening a FIFO or a device would wait or read for ever.
  struct stat st{};
  // A failing stat is let through on purpose: the version call below then fails too and supplies
  // the error code for the message.
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = file + " is not a regular file";
    return false;
  }
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
  if (size == 0) {
    const DWORD err = GetLastError();
    if (err == ERROR_RESOURCE_TYPE_NOT_FOUND)
      why = file + " has no version information";
    else
      why = file + ": " + reason(err) + " (" + std::to_string(err) + ")";
    return false;
  }
  std::vector<char> info(size);
  // Will point into info rather than to memory of its own, so info has to live until the numbers
  // have been read.
  LPVOID fixed = nullptr;
  UINT len = 0;
  // The path "\\" asks for the root block, the fixed file information. Its length is checked
  // before the cast, so that no field is read past the end of a short block.
  if (!GetFileVersionInfoA(file.c_str(), handle, size, info.data()) ||
      !VerQueryValueA(info.data(), "\\", &fixed, &len) || len < sizeof(VS_FIXEDFILEINFO)) {
    why = file + " has no version information";
    return false;
  }
  const auto* ffi = static_cast<const VS_FIXEDFILEINFO*>(fixed);
  // Each 32-bit half holds two parts of 16 bits, the upper one first: MS 0x00030001 and LS
  // 0x000204D2 give "3.1.2.1234".
  version = std::to_string(ffi->dwFileVersionMS >> 16) + "." + std::to_string(ffi->dwFileVersionMS & 0xFFFF) + "." +
            std::to_string(ffi->dwFileVersionLS >> 16) + "." + std::to_string(ffi->dwFileVersionLS & 0xFFFF);
  return true;
}

int cmdVersion(const Args& args) {
  // Index of the file name: 1 after a leading "--", otherwise 0. Exactly one argument must stand
  // from there on.
  std::size_t first = !args.empty() && args[0] == "--" ? 1 : 0;
  if (args.size() != first + 1 || args[first].empty()) return ovlctl::usageError("version", "", "one FILE, please");
  // A lone "-" is taken as a file name, and after "--" any name is accepted.
  if (!first && args[0].size() > 1 && args[0][0] == '-')
    return ovlctl::usageError("version", "", "unknown option '" + args[0] + "' (write -- before a file named so)");
  std::string version, why;
  if (!readFileVersion(args[first], version, why)) return ovlctl::complain("version", why, ovlctl::kNotThere);
  std::printf("%s\n", version.c_str());
  return ovlctl::kOk;
}
