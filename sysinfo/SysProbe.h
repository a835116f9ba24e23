// The system probe: the machine description through WMI, or through the system API when no WMI
// connection can be made.
#pragma once
#include <cstdint>
#include <string>

#include "sysinfo/SysInfo.h"

namespace ZEL {

// The Windows version name of a major and minor version number.
std::string osNameFromVersion(std::uint32_t major, std::uint32_t minor);
// os_version of a Version text: the name of its first two numbers, or the text unchanged when they
// are not both decimal numbers (the distribution's own name of a machine that is not Windows).
std::string osNameFromVersionText(const std::string& version);
// The edition name of a product type (OperatingSystemSKU, GetProductInfo).
std::string editionName(std::int64_t productType);
// True when ntdll's RtlGetNtVersionNumbers could be called.
bool getNtVersionNumbers(std::uint32_t& major, std::uint32_t& minor);

// The API path.
std::string apiOsVersionName();
std::string apiOsEdition();
std::string apiScreenResolution();
int apiSysBits();
void apiUserLanguage(std::int32_t& languageId, std::string& language);
std::int32_t apiTimeZone();

// Connect, run the one query, disconnect.
bool readDiskDrive(DiskDriveInfo& info);
bool readProcessor(CpuInfo& info);

// The processor summary: name, a space and "%.2f%s" of the 32-bit quotient MHz / 1000 and "GHz".
std::string cpuSummary(const std::string& name, std::int32_t mhz);
// Installed memory: "N MB" below 1024 MiB, else the float text of MiB / 1024 and " GB".
std::string totalMemText(std::uint64_t mib);
// The first n characters of a UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t n);

// Fills info (os_version and os_edition keep theirs) and reads the device id from the registry
// value "guid" (empty when it cannot be read). Logs "Get SysInfo by wmi." or "Get SysInfo by API."
// and "Get SysInfo done." at level 2.
void collectSysInfo(SysInfo& info, std::string& deviceId);

}  // namespace ZEL
