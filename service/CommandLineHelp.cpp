#include "service/CommandLineHelp.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "platform/core/winver.h"

namespace ovlservice {

namespace {

constexpr const char* kUsage =
    "Usage: OVLService [/RegServer | /UnregServer | /RegServerPerUser | /UnregServerPerUser | /Service]\n"
    "The usage-statistics service: the COM local server of the class ZEL.Ovalith.1, or the service\n"
    "OVLService under the service dispatcher. A switch is written after \"-\" or \"/\", in any case.\n"
    "\n"
    "Switches:\n"
    "  /RegServer            register the class ZEL.Ovalith.1, its AppID and type library for the machine\n"
    "                        (as root), removing the service entry: the program then runs as a plain\n"
    "                        COM local server\n"
    "  /UnregServer          remove the machine's registration and the service entry (stopping the\n"
    "                        service first)\n"
    "  /RegServerPerUser     register the class for the calling user alone\n"
    "  /UnregServerPerUser   remove the calling user's registration\n"
    "  /Service              install the service OVLService (started automatically, depending on RPCSS)\n"
    "                        and register the class as served by it; an entry that already names this\n"
    "                        program is kept as it is\n"
    "  -Embedding            passed by COM activation; changes nothing\n"
    "  -h, --help, /?        print this usage and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "Without a switch it starts: as the service when it was installed with /Service, else as a plain\n"
    "COM local server that ends 5 s after its last client is gone. SIGTERM and SIGINT stop the service\n"
    "through its stop routine. A switch ends the program with the result of its operation.\n"
    "\n"
    "Environment:\n"
    "  OVL_ROOT              the folder of the machine-wide state (registry hives, service records,\n"
    "                        common application data, COM endpoints); /var/lib/ovl when unset\n"
    "  APPDATA, TEMP         the fallbacks of the data folder, used only when they are the service\n"
    "                        user's own and no one else may write them\n"
    "  OVL_SYSTEMD_UNIT      set by the systemd unit for /Service: activation and \"ovlctl service start\"\n"
    "                        then start the service through systemctl\n"
    "\n"
    "Files:\n"
    "  <data folder>/zel_log.txt     the service log (readable by root alone)\n"
    "  <data folder>/tavrin_zel.db   the trace database of what waits to be uploaded\n"
    "  The data folder is $OVL_ROOT/ProgramData/Tavrin/ZEL/3.0; \"ovlctl status\" shows it.\n"
    "\n"
    "Exit status: 0 on success; else the low byte of the failing HRESULT or Windows error code (1 when\n"
    "that byte is 0).\n";

bool isHelp(const char* a) {
  if (std::strcmp(a, "--help") == 0) return true;
  if (a[0] != '-' && a[0] != '/') return false;
  for (const char* word : {"h", "?", "help"})
    if (strcasecmp(a + 1, word) == 0) return true;
  return false;
}

}  // namespace

bool answerHelpOrVersion(int argc, char** argv, int& status) {
  for (int i = 1; i < argc; ++i) {
    if (isHelp(argv[i])) {
      std::fputs(kUsage, stdout);
      status = std::fflush(stdout) == 0 ? 0 : 1;
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      status = printProgramVersion("OVLService");
      return true;
    }
  }
  return false;
}

}  // namespace ovlservice
