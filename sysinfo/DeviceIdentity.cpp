#include "sysinfo/DeviceIdentity.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/core/libloader.h"
#include "platform/core/winerror.h"
#include "platform/core/winver.h"
#include "platform/registry/registry.h"
#include "servicelog/servicelog.h"
#include "sysinfo/Regkey.h"

namespace {

constexpr std::size_t kHardwareIdBuffer = 64;
constexpr std::size_t kRegValueBuffer = 64;

// A value whose text and NUL need more than 64 bytes makes the query fail, so it counts as missing
// instead of being cut short.
bool readString(Regkey& key, const char* name, std::string& out) {
  char buf[kRegValueBuffer] = {};
  ULONG size = sizeof buf;
  if (key.QueryStringValue(name, buf, &size) != ERROR_SUCCESS) return false;
  out.assign(buf, ::strnlen(buf, sizeof buf));
  return true;
}

}  // namespace

std::string getHardwareId() {
  std::string id = kNullHardwareId;
  HMODULE lib = ovl::platform::loadOwnLibrary(kHardwareIdLibrary);
  if (lib == nullptr) return id;
  auto proc = reinterpret_cast<GetHardWardIDProc>(GetProcAddress(lib, kHardwareIdExport));
  if (proc == nullptr) {
    FreeLibrary(lib);
    return id;
  }
  std::vector<char> buf(kHardwareIdBuffer, '\0');
  proc(buf.data());
  // A library that fills the whole buffer still yields no more than the buffer holds.
  id.assign(buf.data(), ::strnlen(buf.data(), buf.size()));
  FreeLibrary(lib);
  return id;
}

bool readPlatformInstallInfo(std::string& path, std::string& version) {
  Regkey key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPlatformKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WOW64_32KEY, nullptr, &key.m_hKey, nullptr) != ERROR_SUCCESS) {
    // Cleared so that the Regkey destructor does not close a handle that was never opened.
    key.m_hKey = nullptr;
    writeLog(3, "%s", "Open and Read device id from Reg failed.");
    return false;
  }
  std::string v, p;
  const bool haveVersion = readString(key, "Version", v);
  if (haveVersion) version = v;
  const bool havePath = readString(key, "Path", p);
  if (haveVersion && havePath) path = p;
  return haveVersion && havePath;
}

bool getInstalledVersion(std::string& version) {
  {
    std::string path, platformVersion;
    // The reader sets its version even when "Path" is missing, so it fills a local string and the
    // caller's stays unchanged.
    if (readPlatformInstallInfo(path, platformVersion)) {
      version = platformVersion;
      return true;
    }
  }
  std::string failure;
  if (programFileVersion(version, failure)) return true;
  if (!failure.empty()) writeLog(4, "%s", failure.c_str());
  return false;
}
