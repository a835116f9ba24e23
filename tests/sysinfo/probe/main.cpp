// ovltest_identity hwid      prints [<hardware id>]
// ovltest_identity version   prints <result 0|1> <version>, the version starting as "0.0.0.0"
#include <cstdio>
#include <cstring>
#include <string>

#include "sysinfo/DeviceIdentity.h"

int main(int argc, char** argv) {
  if (argc == 2 && !std::strcmp(argv[1], "hwid")) {
    std::printf("[%s]\n", getHardwareId().c_str());
    return 0;
  }
  if (argc == 2 && !std::strcmp(argv[1], "version")) {
    std::string version = "0.0.0.0";
    const bool ok = getInstalledVersion(version);
    std::printf("%d %s\n", ok ? 1 : 0, version.c_str());
    return 0;
  }
  std::fputs("usage: ovltest_identity hwid|version\n", stderr);
  return 2;
}
