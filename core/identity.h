// Who the client is to the message center: the device id shared by the maker's products through the
// registry, the hardware id, the per-application user id, the service port and the file version.
#pragma once
#include <cstdint>
#include <string>

#include "platform/core/libloader.h"

namespace BXNClient {

inline constexpr const char* kZelKey = "SOFTWARE\\Hollicore\\ZEL\\3.0";
inline constexpr const char* kBxnKey = "SOFTWARE\\Hollicore\\BXN\\2.0";
inline constexpr const char* kLryaKey = "SOFTWARE\\Hollicore\\LRYA\\2.0";
inline constexpr const char* kKwrKey = "SOFTWARE\\Tavrin\\KWR\\2.0";
inline constexpr const char* kUserIdsKey = "Software\\Hollicore\\BXN\\2.0";  // under HKEY_CURRENT_USER
inline constexpr std::uint16_t kDefaultPort = 6688;
inline constexpr const char* kHwIdLibrary = ovl::platform::kHwIdLibraryFile;

// What one product key holds of the pair. A value that is there but cannot be used (too long for its
// buffer, not a string) is Unusable: it is never overwritten.
enum class RegValue { Missing, Empty, Present, Unusable };
struct DevIdPair {
  bool opened = false;
  RegValue guidState = RegValue::Missing;
  RegValue hwidState = RegValue::Missing;
  std::string guid;
  std::string hwid;
};

// Reads "guid" and "hwid" of one key (created empty when missing). devId is set when "guid" was read,
// hwId only when both were; true when both were read.
bool readDevIdFromReg(const char* key, std::string& devId, std::string& hwId, DevIdPair* state = nullptr);
// Writes the values of the key that are missing or empty; a value that holds something stays.
// True when every value that needed writing was written.
bool writeDevIdToReg(const char* key, const std::string& devId, const std::string& hwId);
// Reconciles the device id across the four product keys; the hardware id from the library when it
// has one.
void getDevIdFromReg(std::string& devId, std::string& hwId);
// Calls the library's GetHardWardID; the id without "-", "{" and "}". True when the export was called.
bool getLocalHwId(std::string& hwId, const char* library = kHwIdLibrary);
// The stored per-application user id of a client id, or a new one stored for it.
void getAppGuid(const std::string& clientId, std::string& userId);
// HKLM BXN "port": a REG_DWORD from 1 to 65535, else 6688.
std::uint16_t readPortFromReg();
// The running executable's file version as "%d.%d.%d.%d".
bool getFileVersion(std::string& version);
// A new random device id: 36 lowercase characters, 8-4-4-4-12.
std::string newGuidText();

}  // namespace BXNClient
