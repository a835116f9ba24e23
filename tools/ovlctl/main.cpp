#include <cstdio>
#include <cstring>

#include "platform/core/knownfolders.h"
#include "tools/ovlctl/commands.h"
#include "tools/ovlctl/help.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(ovlctl::fullUsage().c_str(), stderr);
    return ovlctl::kFailed;
  }
  const std::string group = argv[1];
  if (ovlctl::isHelp(group)) {
    std::fputs(ovlctl::fullUsage().c_str(), stdout);
    return ovlctl::kOk;
  }
  if (group == "--version") {
    // The version stamped into this very program.
    std::string version, why;
    if (!readFileVersion(ovl::platform::moduleFileName(), version, why)) return ovlctl::complain("--version", why, ovlctl::kFailed);
    std::printf("ovlctl %s\n", version.c_str());
    return ovlctl::kOk;
  }
  Args args(argv + 2, argv + argc);
  if (ovlctl::helpAsked(group, args)) return ovlctl::kOk;
  if (group == "reg") return cmdReg(args);
  if (group == "cipher") return cmdCipher(args);
  if (group == "version") return cmdVersion(args);
  if (group == "trace") return cmdTrace(args);
  if (group == "send") return cmdSend(args);
  if (group == "service") return cmdService(args);
  if (group == "statsd") return cmdStatsd(args);
  if (group == "msgcenter") return cmdMsgcenter(args);
  if (group == "status") return cmdStatus(args);
  if (group == "port") return cmdPort(args);
  std::fprintf(stderr, "ovlctl: unknown group '%s'\n%s", group.c_str(), ovlctl::fullUsage().c_str());
  return ovlctl::kFailed;
}
