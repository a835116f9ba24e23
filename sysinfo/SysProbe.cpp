#include "sysinfo/SysProbe.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/core/timetext.h"
#include "platform/core/libloader.h"
#include "platform/sysapi/sysinfoapi.h"
#include "servicelog/servicelog.h"
#include "sysinfo/Regkey.h"
#include "sysinfo/WmiConnection.h"

namespace ZEL {

namespace {

constexpr ULONG kGuidBuffer = 1024;

// A decimal number of at most 9 digits, nothing else.
bool decimal(const std::string& s, std::uint32_t& out) {
  // Nine digits give at most 999999999, which fits 32 bits, so the loop needs no overflow check.
  // On false, out is untouched.
  if (s.empty() || s.size() > 9) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  out = v;
  return true;
}

std::string twoPart(std::uint32_t major, std::uint32_t minor) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%d", static_cast<int>(major), static_cast<int>(minor));
  return buf;
}

// GetModuleHandleA adds no reference to the module, so there is nothing to free here, unlike the
// LoadLibraryA in getNtVersionNumbers.
FARPROC kernel32Proc(const char* name) {
  HMODULE k = GetModuleHandleA("kernel32.dll");
  return k ? GetProcAddress(k, name) : nullptr;
}

std::int64_t secondsOf(const SYSTEMTIME& t) {
  std::tm tm{};
  tm.tm_year = t.wYear - 1900;
  tm.tm_mon = t.wMonth - 1;
  tm.tm_mday = t.wDay;
  tm.tm_hour = t.wHour;
  tm.tm_min = t.wMinute;
  tm.tm_sec = t.wSecond;
  return static_cast<std::int64_t>(ovl::platform::timeOfUtc(tm));
}

}  // namespace

std::string osNameFromVersion(std::uint32_t major, std::uint32_t minor) {
  if (major == 5) return minor == 0 ? "2000" : minor == 1 ? "XP" : "Server2003";
  if (major == 6) {
    if (minor == 0) return "Vista";
    if (minor == 1) return "7";
    if (minor >= 3) return "8.1";
    // Only 6.2 gets this far. Windows reports that number to programs that do not declare support
    // for later releases, so ntdll is asked for the real one: 6.2 with ntdll answering 10.0 gives
    // "10". The answer describes the running machine, even if the caller's number came from a
    // text.
    std::uint32_t trueMajor = 0, trueMinor = 0;
    if (!getNtVersionNumbers(trueMajor, trueMinor)) return "unknown";
    if (trueMajor == 6) return trueMinor == 2 ? "8" : "8.1";
    if (trueMajor == 10) return trueMinor == 0 ? "10" : twoPart(10, trueMinor);
    return "unknown";
  }
  if (major == 10) return minor == 0 ? "10" : twoPart(10, minor);
  return "old";
}

std::string osNameFromVersionText(const std::string& version) {
  const auto first = version.find('.');
  if (first == std::string::npos) return version;
  // With "10.0.19045" the dots are at 2 and 4, so "10" and "0" are parsed and the rest is ignored.
  // With "6.1" there is no second dot and the minor number runs to the end. An empty part, as in
  // "10.", returns the text unchanged.
  const auto second = version.find('.', first + 1);
  std::uint32_t major = 0, minor = 0;
  if (!decimal(version.substr(0, first), major) ||
      !decimal(version.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1), minor))
    return version;
  return osNameFromVersion(major, minor);
}

// Types 4 and 10 share one name. A number without a case, such as 16 or a negative one, gives
// "Other".
std::string editionName(std::int64_t productType) {
  switch (productType) {
    case 1: return "Ultimate Edition";
    case 2: return "Home Basic Edition";
    case 3: return "Home Premium Edition";
    case 4:
    case 10: return "Enterprise Edition";
    case 5: return "Enterprise Basic N Edition";
    case 6: return "Business Edition";
    case 7: return "Standard Edition";
    case 8: return "Datacenter Edition";
    case 9: return "Small Business Server";
    case 11: return "Starter Edition";
    case 12: return "Datacenter Edition (core installation)";
    case 13: return "Standard Edition (core installation)";
    case 14: return "Enterprise Edition (core installation)";
    case 15: return "Enterprise Edition for Itanium-based Systems";
    case 17: return "Web Server Edition";
    case 18: return "Cluster Server Edition";
    case 19: return "Home Server Edition";
    case 25: return "Small Business Server Premium Edition";
    case 48: return "Professional";
    default: return "Other";
  }
}

bool getNtVersionNumbers(std::uint32_t& major, std::uint32_t& minor) {
  // LoadLibraryA takes a reference that each later exit gives back, and proc may be called only
  // while it is held. major and minor are written only on success.
  HMODULE ntdll = LoadLibraryA("ntdll.dll");
  if (!ntdll) return false;
  auto proc = reinterpret_cast<RtlGetNtVersionNumbersProc>(GetProcAddress(ntdll, "RtlGetNtVersionNumbers"));
  if (!proc) {
    FreeLibrary(ntdll);
    return false;
  }
  DWORD ma = 0, mi = 0, build = 0;
  proc(&ma, &mi, &build);
  build &= 0x0000FFFFu;  // the upper bits are flags
  major = ma;
  minor = mi;
  FreeLibrary(ntdll);
  return true;
}

std::string apiOsVersionName() {
  OSVERSIONINFOW vi{};
  vi.dwOSVersionInfoSize = sizeof vi;
  // A machine without a Windows version number has no name in the table.
  if (!GetVersionExW(&vi)) return "unknown";
  return osNameFromVersion(vi.dwMajorVersion, vi.dwMinorVersion);
}

std::string apiOsEdition() {
  // Looked up at run time because GetProductInfo first came with Vista; a direct import would keep
  // the program from loading on older systems.
  auto getProductInfo = reinterpret_cast<GetProductInfoProc>(kernel32Proc("GetProductInfo"));
  if (!getProductInfo) return "-";
  OSVERSIONINFOW vi{};
  vi.dwOSVersionInfoSize = sizeof vi;
  GetVersionExW(&vi);
  DWORD type = 0;
  getProductInfo(vi.dwMajorVersion, vi.dwMinorVersion, 0, 0, &type);
  return editionName(type);
}

std::string apiScreenResolution() {
  return std::to_string(GetSystemMetrics(SM_CXSCREEN)) + "x" + std::to_string(GetSystemMetrics(SM_CYSCREEN));
}

int apiSysBits() {
  if (auto native = reinterpret_cast<GetNativeSystemInfoProc>(kernel32Proc("GetNativeSystemInfo"))) {
    SYSTEM_INFO si{};
    native(&si);
    // The native call reports the real processor even to a 32-bit process running under WOW64,
    // where GetSystemInfo would report a 32-bit one.
    const WORD a = si.wProcessorArchitecture;
    return a == PROCESSOR_ARCHITECTURE_AMD64 || a == PROCESSOR_ARCHITECTURE_IA64 || a == PROCESSOR_ARCHITECTURE_ARM64
               ? 64
               : 32;
  }
  if (auto wow = reinterpret_cast<IsWow64ProcessProc>(kernel32Proc("IsWow64Process"))) {
    // Running under WOW64 proves a 64-bit system, but a negative answer proves nothing, since a
    // native 64-bit process gets it too. That case falls through to 0, meaning unknown.
    BOOL under = FALSE;
    // The current process's pseudo handle, as GetCurrentProcess gives it.
    if (wow(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)), &under) && under) return 64;
  }
  return 0;
}

void apiUserLanguage(std::int32_t& languageId, std::string& language) {
  languageId = GetUserDefaultLangID();
  language = languageName(static_cast<DWORD>(languageId));
}

std::int32_t apiTimeZone() {
  SYSTEMTIME local{}, utc{};
  GetLocalTime(&local);
  GetSystemTime(&utc);
  // Division drops part hours toward zero: an offset of 5:30 is 19800 seconds and gives 5, and
  // -3:30 gives -3.
  return static_cast<std::int32_t>((secondsOf(local) - secondsOf(utc)) / 3600);
}

bool readDiskDrive(DiskDriveInfo& info) {
  WmiConnection c;
  c.connect();
  // connect returns nothing, so usable must be tested first; the short circuit keeps the query
  // from running without a connection.
  const bool ok = c.usable() && c.queryDiskDrive(info);
  c.disconnect();
  return ok;
}

bool readProcessor(CpuInfo& info) {
  WmiConnection c;
  c.connect();
  const bool ok = c.usable() && c.queryProcessor(info);
  c.disconnect();
  return ok;
}

std::string cpuSummary(const std::string& name, std::int32_t mhz) {
  char clock[16];
  // 2400 MHz gives "2.40GHz". The longest result for a 32-bit value still fits the 16 bytes.
  std::snprintf(clock, sizeof clock, "%.2f%s", static_cast<float>(mhz) / 1000.0f, "GHz");
  return name + " " + clock;
}

std::string totalMemText(std::uint64_t mib) {
  char buf[64];
  // 512 gives "512 MB", 1024 gives "1 GB" and 1536 gives "1.5 GB", since %g drops trailing zeros.
  if (mib < 1024)
    std::snprintf(buf, sizeof buf, "%llu MB", static_cast<unsigned long long>(mib));
  else
    std::snprintf(buf, sizeof buf, "%.*g GB", 9, static_cast<float>(mib) / 1024.0f);
  return buf;
}

std::string firstCharacters(const std::string& text, std::size_t n) {
  std::size_t i = 0, taken = 0;
  while (i < text.size() && taken < n) {
    // The lead byte is always stepped over, then its continuation bytes (10xxxxxx), so the cut
    // never splits a well-formed character and the loop advances even on malformed text. A text
    // shorter than n characters comes back whole.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++taken;
  }
  return text.substr(0, i);
}

void collectSysInfo(SysInfo& info, std::string& deviceId) {
  deviceId.clear();
  {
    Regkey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ) == ERROR_SUCCESS) {
      char buf[kGuidBuffer] = {};
      ULONG size = sizeof buf;
      // strnlen ends the id at the first null or at the buffer's end, so the text does not depend
      // on whether size counts the terminator.
      if (key.QueryStringValue("guid", buf, &size) == ERROR_SUCCESS) deviceId.assign(buf, ::strnlen(buf, sizeof buf));
    }
  }
  // The family comes from the machine itself: this port describes the system it runs on.
  info.os = ovl::platform::osFamilyName();
  // These placeholders stay wherever the chosen road below does not assign a value.
  info.dev_type = "PC";
  info.resolution = "-";
  info.sysbits = "-";
  info.cpu_sum = "-";
  info.total_mem = "-";
  info.language = "-";
  info.language_id = -1;
  info.timezone = 13;

  WmiConnection c;
  c.connect();
  if (c.usable()) {
    writeLog(2, "Get SysInfo by wmi.");
    CpuInfo cpu;
    // The summary and the memory text are replaced only when their query succeeds; otherwise "-"
    // remains.
    if (c.queryProcessor(cpu)) info.cpu_sum = cpuSummary(cpu.name, cpu.frequency);
    std::uint64_t mib = 0;
    if (c.queryPhysicalMemory(mib)) info.total_mem = totalMemText(mib);
    OsInfo os;
    c.queryOsInfo(os);
    // These six are copied whether or not the query succeeded, so a property it could not read
    // takes OsInfo's starting value instead of the placeholder above.
    info.os_version = os.os_version;
    info.os_edition = os.os_edition;
    info.sysbits = os.sysbits;
    info.language = os.language;
    info.language_id = os.language_id;
    info.timezone = os.timezone;
    c.queryResolution(info.resolution);
  } else {
    writeLog(2, "Get SysInfo by API.");
    info.timezone = apiTimeZone();
    apiUserLanguage(info.language_id, info.language);
    info.resolution = apiScreenResolution();
    info.os_version = apiOsVersionName();
    info.os_edition = apiOsEdition();
    // 0 means the word size could not be determined, and "-" stays.
    if (const int bits = apiSysBits()) info.sysbits = std::to_string(bits);
  }
  writeLog(2, "Get SysInfo done.");
  c.disconnect();
}

}  // namespace ZEL
