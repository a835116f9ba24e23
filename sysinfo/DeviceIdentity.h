// The machine's hardware id and the installed version of the desktop platform (or of this program).
#pragma once
#include <string>

#include "platform/core/libloader.h"

// The hardware-id library, loaded from the executable's own folder, and its export: it fills the
// caller's zeroed buffer (at least 40 bytes) with a NUL-terminated id of at most 39 characters.
inline constexpr const char* kHardwareIdLibrary = ovl::platform::kHwIdLibraryFile;
inline constexpr const char* kHardwareIdExport = "GetHardWardID";
using GetHardWardIDProc = int (*)(char* buffer);

// What getHardwareId returns when the library or its export is missing.
inline constexpr const char* kNullHardwareId = "00000000-0000-0000-0000-000000000000";

// The desktop platform's key and its values.
inline constexpr const char* kPlatformKeyPath = "SOFTWARE\\Tavrin\\KWR\\2.0";

// The id exactly as the library wrote it (possibly empty), or kNullHardwareId.
std::string getHardwareId();

// Reads "Version" and "Path" of the platform key (creating the key, empty, when it is missing).
// version is set when "Version" was read, path only when both were; true when both were read.
bool readPlatformInstallInfo(std::string& path, std::string& version);

// The platform's "Version" when the platform is installed, else the running executable's file
// version as "%d.%d.%d.%d". version is changed only when the result is true.
bool getInstalledVersion(std::string& version);
