// hwid.dll beside the test program: the hardware id it gives through the identity code.
#include <gtest/gtest.h>

#include <regex>

#include "sysinfo/DeviceIdentity.h"

TEST(HardwareId, ComesFromTheLibraryBesideTheProgramAndIsStable) {
  const std::string id = getHardwareId();
  EXPECT_NE(id, kNullHardwareId);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << id;
  EXPECT_EQ(getHardwareId(), id);
}
