// One connection to WMI in the namespace ROOT\CIMV2, and the six queries of the system probe.
// A connection belongs to the thread that made it, from connect to disconnect; it initialises COM
// on that thread and undoes it when dropped. Failure and echo lines go to standard output.
#pragma once
#include <cstdint>
#include <string>

#include "platform/wmi/wbemidl.h"
#include "sysinfo/SysInfo.h"

namespace ZEL {

class WmiConnection {
 public:
  WmiConnection() = default;
  ~WmiConnection() { disconnect(); }
  WmiConnection(const WmiConnection&) = delete;
  WmiConnection& operator=(const WmiConnection&) = delete;

  void connect();
  void disconnect();
  bool usable() const { return locator != nullptr && services != nullptr; }

  bool queryOsInfo(OsInfo& info);
  bool queryResolution(std::string& resolution);
  bool queryVideoController(VideoCardInfo& info);
  bool queryDiskDrive(DiskDriveInfo& info);
  bool queryPhysicalMemory(std::uint64_t& mib);
  bool queryProcessor(CpuInfo& info);

  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;

 private:
  // Runs "SELECT * FROM ..." and hands each object to onObject until it returns false; false when
  // the query itself failed (its message printed).
  template <class F>
  bool run(const char16_t* wql, const char* failure, F onObject);

  bool m_comInitialized = false;
};

// Reading one property of a result object. A property that cannot be read, is null or has another
// type than asked is absent: false, out untouched.
bool readInt(IWbemClassObject* o, const char16_t* name, std::int32_t& out);
bool readText(IWbemClassObject* o, const char16_t* name, std::string& out);
// A 64-bit count as WMI gives it: decimal text, digits only, in range.
bool readCount(IWbemClassObject* o, const char16_t* name, std::uint64_t& out);

// A BSTR's text as UTF-8: lone surrogates skipped, at most kMaxTextUnits code units looked at.
inline constexpr std::size_t kMaxTextUnits = 4096;
std::string bstrText(const char16_t* units, std::size_t count);
// The name VerLanguageNameW gives a language id, as UTF-8, up to its first NUL: some systems count
// the NUL in the length they answer.
std::string languageName(DWORD languageId);
// Digits only, at most 20 of them, and no overflow.
bool parseCount(const std::string& text, std::uint64_t& out);

}  // namespace ZEL
