// The system probe against the WMI and system-API stand-ins, answered by a fixture file per case.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/com.h"
#include "platform/core/libloader.h"
#include "platform/sysapi/sysinfoapi.h"
#include "sysinfo/Regkey.h"
#include "sysinfo/SysProbe.h"
#include "sysinfo/WmiConnection.h"
#include "tests/harness/log_root_test.h"
#include "tests/sysinfo/wmi_fixture.h"

using namespace ZEL;

namespace {

class ProbeTest : public ovltest::LogRootTest {
 protected:
  void fixture(const std::string& json) { ovltest::writeFixture(root(), json); }
  // One class answered, nothing else.
  void only(const std::string& cls, const std::string& objects, const std::string& api = "{}") {
    fixture(R"({"wmi": {"classes": {")" + cls + R"(": {"objects": )" + objects + "}}}, \"api\": " + api + "}");
  }
  // Collects the description; what the probe says goes to the service log, never to standard output.
  SysInfo collect() {
    SysInfo info;
    std::string dev;
    testing::internal::CaptureStdout();
    collectSysInfo(info, dev);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    return info;
  }
};

// The first two numbers choose the name and the build plays no part: 6.1.7601 gives "7". A pair
// without a name of its own may still give text, as 10.1.1 gives "10.1" and 6.4 gives "8.1".
TEST_F(ProbeTest, VersionTextsGiveTheTableNames) {
  struct Case {
    const char* version;
    const char* name;
  } cases[] = {{"6.1.7601", "7"},          {"10.0.19045", "10"}, {"6.3.9600", "8.1"}, {"5.2.3790", "Server2003"},
               {"4.0.1381", "old"},        {"5.0", "2000"},      {"5.1.2600", "XP"},  {"6.0.6002", "Vista"},
               {"10.1.1", "10.1"},         {"6.4", "8.1"},
               // Not two decimal numbers: kept as the machine gave it.
               {"Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux 12 (bookworm)"},
               {"12x.1", "12x.1"},         {"10", "10"},         {"", ""},            {"6.", "6."}};
  for (const auto& c : cases) EXPECT_EQ(osNameFromVersionText(c.version), c.name) << c.version;
}

// Windows reports 6.2 to programs that do not declare support for later versions, so 6.2 alone
// does not settle the name. The numbers from ntdll then decide: 10 and 0 give "10", while 6 and 2
// confirm a real "8".
TEST_F(ProbeTest, Version62AsksNtdllForTheTrueVersion) {
  struct Case {
    const char* ntdll;
    const char* name;
  } cases[] = {{R"({"major": 10, "minor": 0, "build": 19045})", "10"},
               {R"({"major": 10, "minor": 2})", "10.2"},
               {R"({"major": 6, "minor": 3})", "8.1"},
               {R"({"major": 6, "minor": 2})", "8"},
               {R"({"major": 7, "minor": 0})", "unknown"},
               {nullptr, "unknown"}};
  for (const auto& c : cases) {
    // The api object is left open here so that the export can be added behind it; the braces at
    // the fixture call close it.
    std::string api = R"({"GetVersionExW": {"major": 6, "minor": 2, "build": 9200})";
    // A null entry leaves the export out, which must end in "unknown" and not in the name for 6.2.
    if (c.ntdll) api += std::string(R"(, "RtlGetNtVersionNumbers": )") + c.ntdll;
    fixture(R"({"wmi": {"locator": "0x80040154"}, "api": )" + api + "}}");
    EXPECT_EQ(apiOsVersionName(), c.name) << (c.ntdll ? c.ntdll : "no export");
  }
}

TEST_F(ProbeTest, NtdllIsServedByTheLoaderAndStaysLoaded) {
  fixture(R"({"api": {"RtlGetNtVersionNumbers": {"major": 10, "minor": 0, "build": 19045}}})");
  // The upper-case name must reach the same module as the lower-case lookup at the end of the
  // case.
  HMODULE h = LoadLibraryA("NTDLL.DLL");
  ASSERT_NE(h, nullptr);
  auto proc = reinterpret_cast<RtlGetNtVersionNumbersProc>(GetProcAddress(h, "RtlGetNtVersionNumbers"));
  ASSERT_NE(proc, nullptr);
  DWORD major = 0, minor = 0, build = 0;
  proc(&major, &minor, &build);
  EXPECT_EQ(major, 10u);
  // Windows keeps flag bits in the upper part of this build number, so the comparison uses the low
  // 16 bits.
  EXPECT_EQ(build & 0xFFFF, 19045u);
  EXPECT_EQ(GetProcAddress(h, "NoSuchExport"), nullptr);
  EXPECT_TRUE(FreeLibrary(h));
  char path[64];
  // A length of 0 means that no path is reported for this module, although its handle is valid.
  EXPECT_EQ(GetModuleFileNameA(h, path, sizeof path), 0u);
  // FreeLibrary reported success, yet the module is still found under the same handle. A caller
  // that loads and frees it therefore does not invalidate another caller's handle.
  EXPECT_EQ(GetModuleHandleA("ntdll.dll"), h);
}

// Several numbers can share a name, as 4 and 10 do, and numbers without an entry, such as 0 and
// 16, fall back to "Other".
TEST_F(ProbeTest, EditionTable) {
  EXPECT_EQ(editionName(48), "Professional");
  EXPECT_EQ(editionName(4), "Enterprise Edition");
  EXPECT_EQ(editionName(10), "Enterprise Edition");
  EXPECT_EQ(editionName(12), "Datacenter Edition (core installation)");
  EXPECT_EQ(editionName(0), "Other");
  EXPECT_EQ(editionName(16), "Other");
}

// The property is in minutes and the record holds whole hours. -330 / 60 is -5.5 and gives -5,
// where rounding down would give -6; -59 gives 0. Zero minutes must also replace the start value
// of 8.
TEST_F(ProbeTest, TimeZoneMinutesTruncateTowardZero) {
  for (auto [minutes, hours] : {std::pair{-330, -5}, {345, 5}, {480, 8}, {-59, 0}, {0, 0}}) {
    only("Win32_OperatingSystem", R"([{"CurrentTimeZone": ")" + std::to_string(minutes) + R"("}])");
    EXPECT_EQ(collect().timezone, hours) << minutes;
  }
}

TEST_F(ProbeTest, OperatingSystemFields) {
  ovltest::writeFixture(root(), ovltest::windowsMachine());
  const SysInfo info = collect();
  EXPECT_EQ(info.os, "Windows");
  EXPECT_EQ(info.os_version, "10");
  EXPECT_EQ(info.os_edition, "Professional");
  EXPECT_EQ(info.dev_type, "PC");
  EXPECT_EQ(info.sysbits, "64");
  EXPECT_EQ(info.language_id, 2052);
  EXPECT_EQ(info.language, "中文（简体，中国）");
  EXPECT_EQ(info.timezone, 8);
  EXPECT_EQ(info.resolution, "1920x1080");
  EXPECT_EQ(info.cpu_sum, "Contoso CPU 2.39GHz");
  EXPECT_EQ(info.total_mem, "8 GB");
  EXPECT_TRUE(logHas(2, "Get SysInfo by wmi."));
  EXPECT_TRUE(logHas(2, "Get SysInfo done."));
  for (const char* line : {"TimeZone: 480", "CountryCode: 86", "OSLanuage: 2052", "Version: 10.0.19045",
                           "OSArchitecture: 64-bit", "Edition: Professional", " Resolution: 1920x1080",
                           " CPU Name : Contoso CPU", " CPU Speed : 2395", "Mem Capacity: 4294967296"})
    EXPECT_TRUE(logHas(2, line)) << line << "\n" << log();
}

TEST_F(ProbeTest, TheLastMonitorWins) {
  only("Win32_DesktopMonitor", R"([{"ScreenWidth": "1920", "ScreenHeight": "1080"},
                                   {"ScreenWidth": "1280", "ScreenHeight": "1024"}])");
  EXPECT_EQ(collect().resolution, "1280x1024");
  only("Win32_DesktopMonitor", "[]");
  EXPECT_EQ(collect().resolution, "");  // no monitor: the empty text
  fixture(R"({"wmi": {"classes": {"Win32_DesktopMonitor": {"query": "0x80041017"}}}})");
  EXPECT_EQ(collect().resolution, "-");  // the query failed
  EXPECT_TRUE(logHas(2, "Query for DesktopMonitor failed. Error code = 0x80041017"));
}

// The interface type must equal "IDE" in upper case, and the first such disk is taken even when
// others follow. Its model is kept when its size is zero, not a number or beyond 64 bits, but the
// read then reports false and the size stays 0.
TEST_F(ProbeTest, OnlyAnExactIdeDiskCounts) {
  struct Case {
    const char* disks;
    bool found;
    const char* model;
  } cases[] = {
      {R"([{"InterfaceType": "SCSI", "Model": "S", "Size": "1000"}])", false, ""},
      {R"([{"InterfaceType": "ide", "Model": "L", "Size": "1000"}])", false, ""},
      {R"([{"InterfaceType": "USB", "Model": "U", "Size": "9000000000"},
           {"InterfaceType": "IDE", "Model": "First", "Size": "2000396321280"},
           {"InterfaceType": "IDE", "Model": "Second", "Size": "1000"}])", true, "First"},
      {R"([{"InterfaceType": "IDE", "Model": "Zero", "Size": "0"}])", false, "Zero"},
      {R"([{"InterfaceType": "IDE", "Model": "Bad", "Size": "12x"}])", false, "Bad"},
      {R"([{"InterfaceType": "IDE", "Model": "Big", "Size": "99999999999999999999999"}])", false, "Big"},
  };
  for (const auto& c : cases) {
    only("Win32_DiskDrive", c.disks);
    // A new record per case, so that the empty model and the zero size of a failed read are not
    // left over from the disk before.
    DiskDriveInfo d;
    testing::internal::CaptureStdout();
    EXPECT_EQ(readDiskDrive(d), c.found) << c.disks;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.model, c.model) << c.disks;
    // The size is in whole units of 1024 * 1024 * 1024 bytes: 2000396321280 / 1073741824 is about
    // 1863.01, which gives 1863.
    EXPECT_EQ(d.size, c.found ? 1863u : 0u);
  }
}

// Capacities are summed before the unit is chosen: 536870912 bytes stay below 1 GB and become 512
// MB. Fractions are kept to nine significant digits, so 8463056896 bytes, exactly 7.8818359375 GB,
// read 7.88183594. Without one usable capacity the text is "-".
TEST_F(ProbeTest, MemoryTexts) {
  struct Case {
    const char* modules;
    const char* text;
  } cases[] = {
      {R"([{"Capacity": "4294967296"}, {"Capacity": "4294967296"}])", "8 GB"},
      {R"([{"Capacity": "1073741824"}])", "1 GB"},
      {R"([{"Capacity": "536870912"}])", "512 MB"},
      {R"([{"Capacity": "12582912000"}])", "11.71875 GB"},
      {R"([{"Capacity": "8463056896"}])", "7.88183594 GB"},
      // A capacity that is no decimal count adds nothing.
      {R"([{"Capacity": "1073741824"}, {"Capacity": "12x"}, {"Capacity": {"vt": "VT_I4", "value": "5"}}])", "1 GB"},
      {R"([{"Capacity": "12x"}])", "-"},
      {R"([])", "-"},
  };
  for (const auto& c : cases) {
    only("Win32_PhysicalMemory", c.modules);
    EXPECT_EQ(collect().total_mem, c.text) << c.modules;
  }
}

// The clock is given in MHz and shown in GHz with two decimals, so 3401 becomes 3.40. A clock that
// is zero, negative or not a number turns the whole text into "-", name included. With two
// processors the last one supplies both name and clock.
TEST_F(ProbeTest, ProcessorClock) {
  struct Case {
    const char* cpus;
    const char* sum;
  } cases[] = {
      {R"([{"Name": "X", "MaxClockSpeed": "2395"}])", "X 2.39GHz"},
      {R"([{"Name": "X", "MaxClockSpeed": "3401"}])", "X 3.40GHz"},
      {R"([{"Name": "X", "MaxClockSpeed": "0"}])", "-"},
      {R"([{"Name": "X", "MaxClockSpeed": "-5"}])", "-"},
      {R"([{"Name": "X", "MaxClockSpeed": "fast"}])", "-"},
      {R"([{"Name": "A", "MaxClockSpeed": "1000"}, {"Name": "B", "MaxClockSpeed": "2000"}])", "B 2.00GHz"},
  };
  for (const auto& c : cases) {
    only("Win32_Processor", c.cpus);
    EXPECT_EQ(collect().cpu_sum, c.sum) << c.cpus;
  }
}

TEST_F(ProbeTest, UntrustedTextsStayDefined) {
  // Invalid UTF-8 bytes become U+FFFD in the UTF-16 WMI hands out; a lone surrogate is skipped; a
  // property of another type is absent; a property that cannot be read is absent.
  only("Win32_Processor", R"([{"Name": {"vt": "VT_BSTR", "bytes": "41ff42c3"}, "Manufacturer": {"vt": "VT_BSTR", "utf16": "0041d8000042dc00"},
                               "NumberOfCores": {"vt": "VT_BSTR", "value": "4"}, "NumberOfLogicalProcessors": {"error": "0x80041002"},
                               "MaxClockSpeed": "2000"}])");
  // The processor is read directly because the summary text shows neither the manufacturer nor the
  // core counts.
  CpuInfo cpu;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(readProcessor(cpu));
  testing::internal::GetCapturedStdout();
  // The bytes ff and c3 are each replaced: ff cannot occur in UTF-8, and c3 opens a sequence that
  // the text ends without completing. The literal is split because "\xBDB" would be read as one
  // longer hex escape.
  EXPECT_EQ(cpu.name, "A\xEF\xBF\xBD" "B\xEF\xBF\xBD");
  // The units d800 and dc00 would form a pair if adjacent, but 0042 stands between them, so both
  // are dropped and "AB" remains.
  EXPECT_EQ(cpu.manufacturer, "AB");
  EXPECT_EQ(cpu.physicalcores, 0);
  EXPECT_EQ(cpu.logicalcores, 0);
  // Here the surrogates are adjacent and form one character, U+1F600, which takes four bytes in
  // UTF-8.
  EXPECT_EQ(bstrText(u"\xD83D\xDE00", 2), "\xF0\x9F\x98\x80");
  std::uint64_t n = 7;
  EXPECT_FALSE(parseCount("", n));
  // This is 2^64, one more than fits. The next line takes the largest value that does fit, so the
  // limit is checked from both sides.
  EXPECT_FALSE(parseCount("18446744073709551616", n));
  EXPECT_TRUE(parseCount("18446744073709551615", n));
  EXPECT_EQ(n, UINT64_MAX);
}

TEST_F(ProbeTest, NullsAndFailedReadsKeepTheStartValues) {
  only("Win32_OperatingSystem", R"([{"Version": {"vt": "VT_NULL"}, "OSLanguage": {"vt": "VT_NULL"},
                                     "CurrentTimeZone": {"error": "0x80041002"}, "OSArchitecture": {"vt": "VT_I4", "value": "64"}}])");
  const SysInfo info = collect();
  // The copy from a fresh record: empty texts, language_id 0, timezone 8.
  EXPECT_EQ(info.os_version, "");
  // The architecture is present, but as a VT_I4 number instead of text, and so counts as missing.
  EXPECT_EQ(info.sysbits, "");
  EXPECT_EQ(info.language_id, 0);
  EXPECT_EQ(info.timezone, 8);
}

TEST_F(ProbeTest, FailingLocatorRunsTheApiPath) {
  fixture(R"J({"wmi": {"locator": "0x80040154"},
             "api": {"GetVersionExW": {"major": 6, "minor": 1, "build": 7601}, "GetProductInfo": 1,
                     "GetNativeSystemInfo": 9, "GetUserDefaultLangID": 1033,
                     "VerLanguageNameW": {"1033": "English (United States)"},
                     "GetSystemMetrics": {"0": 1366, "1": 768},
                     "GetLocalTime": "2024-01-02 01:30:00", "GetSystemTime": "2024-01-01 17:30:00"}})J");
  const SysInfo info = collect();
  EXPECT_TRUE(logHas(2, "Failed to create IWbemLocator object. Err code = 0x80040154"));
  EXPECT_TRUE(logHas(2, "Get SysInfo by API."));
  EXPECT_EQ(info.os_version, "7");
  EXPECT_EQ(info.os_edition, "Ultimate Edition");
  EXPECT_EQ(info.resolution, "1366x768");
  EXPECT_EQ(info.sysbits, "64");
  EXPECT_EQ(info.language_id, 1033);
  EXPECT_EQ(info.language, "English (United States)");
  EXPECT_EQ(info.timezone, 8);
  EXPECT_EQ(info.cpu_sum, "-");
  EXPECT_EQ(info.total_mem, "-");
}

// Processor types 9, 6 and 12 count as 64 bits and type 0 as 32. Without a processor type,
// IsWow64Process decides: true gives 64, while false or no answer gives 0 for unknown, not 32. An
// edition without a product number is "-".
TEST_F(ProbeTest, ApiSysBitsAndEdition) {
  struct Case {
    const char* api;
    int bits;
    const char* edition;
  } cases[] = {{R"({"GetNativeSystemInfo": 9})", 64, "-"},
               {R"({"GetNativeSystemInfo": 6})", 64, "-"},
               {R"({"GetNativeSystemInfo": 12})", 64, "-"},
               {R"({"GetNativeSystemInfo": 0, "GetProductInfo": 48})", 32, "Professional"},
               {R"({"IsWow64Process": true})", 64, "-"},
               {R"({"IsWow64Process": false})", 0, "-"},
               {R"({})", 0, "-"}};
  for (const auto& c : cases) {
    fixture(std::string(R"({"api": )") + c.api + "}");
    EXPECT_EQ(apiSysBits(), c.bits) << c.api;
    EXPECT_EQ(apiOsEdition(), c.edition) << c.api;
  }
}

TEST_F(ProbeTest, ConnectionFailuresAreLoggedAndRelease) {
  struct Case {
    const char* wmi;
    const char* line;
  } cases[] = {{R"({"connect": "0x8004100E"})", "Could not connect. Error code = 0x8004100e"},
               {R"({"blanket": "0x80070005"})", "Could not set proxy blanket. Error code = 0x80070005"}};
  for (const auto& c : cases) {
    fixture(std::string(R"({"wmi": )") + c.wmi + "}");
    testing::internal::CaptureStdout();
    WmiConnection w;
    w.connect();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(w.usable());
    EXPECT_EQ(w.locator, nullptr);
    EXPECT_EQ(w.services, nullptr);
    EXPECT_TRUE(logHas(2, c.line)) << log();
    OsInfo os;
    EXPECT_FALSE(w.queryOsInfo(os));
  }
}

// The apartment count is back where it was after disconnect, on a fresh thread and on one that
// is already in the multithreaded apartment (where CoInitialize fails and CoInitializeEx counts).
TEST_F(ProbeTest, DisconnectRestoresTheComCount) {
  ovltest::writeFixture(root(), ovltest::windowsMachine());
  std::thread([this] {
    testing::internal::CaptureStdout();
    {
      WmiConnection w;
      w.connect();
      EXPECT_TRUE(w.usable());
      w.disconnect();
    }
    // Count 0 again: initialising now is the first initialisation.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
      WmiConnection w;
      w.connect();
      EXPECT_TRUE(w.usable());
      w.disconnect();
    }
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(logHas(2, "Failed to initialize COM by CoInitialize(NULL). Error code = 0x80010106"));
  }).join();
}

TEST_F(ProbeTest, DeviceIdComesFromTheRegistry) {
  ovltest::writeFixture(root(), ovltest::windowsMachine());
  SysInfo info;
  // A non-empty start value shows that the probe clears the id when the registry has none.
  std::string dev = "stale";
  testing::internal::CaptureStdout();
  collectSysInfo(info, dev);
  EXPECT_EQ(dev, "");
  HKEY created = nullptr;
  // Regkey::Open does not create a missing key, so the key is made with the plain call before the
  // value is stored.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &created,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(created);
  Regkey key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath), ERROR_SUCCESS);
  ASSERT_EQ(key.SetStringValue("guid", "0f8fad5b-d9cb-469f-a165-70867728950e"), ERROR_SUCCESS);
  collectSysInfo(info, dev);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(dev, "0f8fad5b-d9cb-469f-a165-70867728950e");
}

}  // namespace

// WMI matches class and property names without regard to case.
TEST_F(ProbeTest, ClassAndPropertyNamesIgnoreCase) {
  only("Win32_Processor", R"([{"Name": "Contoso CPU", "MaxClockSpeed": "2395"}])");
  WmiConnection wmi;
  wmi.connect();
  ASSERT_NE(wmi.services, nullptr);
  BSTR language = SysAllocString(u"wql");
  BSTR query = SysAllocString(u"select * from WIN32_PROCESSOR");
  IEnumWbemClassObject* objects = nullptr;
  ASSERT_EQ(wmi.services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                    &objects),
            WBEM_S_NO_ERROR);
  SysFreeString(language);
  SysFreeString(query);
  IWbemClassObject* o = nullptr;
  ULONG n = 0;
  ASSERT_EQ(objects->Next(WBEM_INFINITE, 1, &o, &n), WBEM_S_NO_ERROR);
  ASSERT_EQ(n, 1u);
  std::int32_t speed = 0;
  std::string name;
  EXPECT_TRUE(readInt(o, u"maxclockspeed", speed));
  EXPECT_EQ(speed, 2395);
  EXPECT_TRUE(readText(o, u"NAME", name));
  EXPECT_EQ(name, "Contoso CPU");
  o->Release();
  objects->Release();
}
