// The machine description on Windows: what the probe collects is what the system's WMI and API
// answer, read here through the calls themselves.
#include <gtest/gtest.h>

#include "platform/core/windef.h"
#include "sysinfo/SysProbe.h"
#include "tests/harness/log_root_test.h"

namespace {

class MachineTest : public ovltest::LogRootTest {
 protected:
  ZEL::SysInfo collect() {
    ZEL::SysInfo info;
    std::string dev;
    ZEL::collectSysInfo(info, dev);
    return info;
  }
};

// The true version, which ntdll tells whatever the program's manifest says.
void ntVersion(DWORD& major, DWORD& minor, DWORD& build) {
  using Proc = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
  auto get = reinterpret_cast<Proc>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetNtVersionNumbers"));
  ASSERT_NE(get, nullptr);
  get(&major, &minor, &build);
}

TEST_F(MachineTest, TheOperatingSystemIsWindowsInTheVersionItReports) {
  DWORD major = 0, minor = 0, build = 0;
  ntVersion(major, minor, build);
  const ZEL::SysInfo info = collect();
  EXPECT_EQ(info.os, "Windows");
  EXPECT_EQ(info.os_version, ZEL::osNameFromVersion(major, minor)) << major << "." << minor;
  EXPECT_FALSE(info.os_version.empty());
  // A 32-bit program on a 64-bit system says 64.
  BOOL wow = FALSE;
  IsWow64Process(GetCurrentProcess(), &wow);
  EXPECT_EQ(info.sysbits, wow ? "64" : "32");
  EXPECT_EQ(info.language_id, static_cast<std::int32_t>(GetUserDefaultLangID()));
  EXPECT_TRUE(logHas(2, "Get SysInfo by wmi."));
  EXPECT_TRUE(logHas(2, "Get SysInfo done."));
}

TEST_F(MachineTest, TheProcessorAndTheMemoryComeFromWmi) {
  const ZEL::SysInfo info = collect();
  EXPECT_FALSE(info.cpu_sum.empty());
  // The probe writes what it read to the log.
  EXPECT_TRUE(logHasPrefix(2, " CPU Name : ")) << log();
  MEMORYSTATUSEX mem{};
  mem.dwLength = sizeof mem;
  ASSERT_TRUE(GlobalMemoryStatusEx(&mem));
  EXPECT_FALSE(info.total_mem.empty());
  EXPECT_NE(info.total_mem.find("GB"), std::string::npos) << info.total_mem;
}

TEST_F(MachineTest, TheTimeZoneIsTheSystemsBias) {
  TIME_ZONE_INFORMATION tz{};
  const DWORD kind = GetTimeZoneInformation(&tz);
  const LONG bias = tz.Bias + (kind == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : 0);
  // WMI's CurrentTimeZone is minutes east of UTC; the description keeps whole hours.
  EXPECT_EQ(collect().timezone, static_cast<std::int32_t>(-bias / 60));
}

}  // namespace
