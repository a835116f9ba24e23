#include <cstdio>
#include <cstring>

#include "tools/ovlctl/commands.h"

// A group whose source is not part of this build answers with a plain message.
#define OVLCTL_MISSING(fn, word)                                        \
  __attribute__((weak)) int fn(const Args&) {                           \
    std::fprintf(stderr, "ovlctl: '%s' is not available\n", word);      \
    return 2;                                                           \
  }
OVLCTL_MISSING(cmdReg, "reg")
OVLCTL_MISSING(cmdCipher, "cipher")
OVLCTL_MISSING(cmdVersion, "version")
OVLCTL_MISSING(cmdTrace, "trace")
OVLCTL_MISSING(cmdSend, "send")
OVLCTL_MISSING(cmdService, "service")
OVLCTL_MISSING(cmdStatsd, "statsd")
OVLCTL_MISSING(cmdMsgcenter, "msgcenter")

static void usage(FILE* to) {
  std::fputs(
      "usage: ovlctl GROUP ...\n"
      "  reg query KEY [NAME] | reg set KEY NAME TYPE DATA | reg delete KEY [NAME]\n"
      "  cipher encrypt|decrypt [--key KEY] TEXT|HEX|-\n"
      "  version FILE\n"
      "  trace init NAME VERSION | event H TYPE | action H NAME DATA | count H NAME COUNT\n"
      "        | heartbeat H | log H DATA | filter H | batch [FILE|-]   [--dispatch]\n"
      "  send [--port N] JSON\n"
      "  service query|start|stop NAME\n"
      "  statsd messages [--port N] [--after ID]\n"
      "  msgcenter push CLIENT TYPE BODY | drop [CLIENT] | mode login|send VALUE | fault CLIENT KIND [ARG]\n"
      "        | clients | pid\n",
      to);
}

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string group = argv[1];
  Args args(argv + 2, argv + argc);
  if (group == "reg") return cmdReg(args);
  if (group == "cipher") return cmdCipher(args);
  if (group == "version") return cmdVersion(args);
  if (group == "trace") return cmdTrace(args);
  if (group == "send") return cmdSend(args);
  if (group == "service") return cmdService(args);
  if (group == "statsd") return cmdStatsd(args);
  if (group == "msgcenter") return cmdMsgcenter(args);
  std::fprintf(stderr, "ovlctl: unknown group '%s'\n", group.c_str());
  usage(stderr);
  return 2;
}
