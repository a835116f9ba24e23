// ovlctl msgcenter: the admin calls of the message-center service's class "VORI.VORIConnect.1"
// (activation starts the service when it is not running).
//   push CLIENT TYPE BODY | drop [CLIENT] | mode login|send VALUE | fault CLIENT KIND [ARG] | clients | pid
// Exit status: 0 done, 1 no connection reached or a value refused, 2 usage errors and failures.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "peers/msgcenter/VoriAdmin.h"
#include "tools/ovlctl/commands.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "ovlctl msgcenter: %s\n"
               "usage: ovlctl msgcenter push CLIENT TYPE BODY | drop [CLIENT] | mode login|send VALUE\n"
               "                        | fault CLIENT KIND [ARG] | clients | pid\n",
               why);
  return 2;
}

int failed(HRESULT hr) {
  std::fprintf(stderr, "ovlctl msgcenter: the service cannot be reached: 0x%08x\n", static_cast<unsigned>(hr));
  return 2;
}

int reached(LONG n) {
  std::printf("%ld\n", static_cast<long>(n));
  return n > 0 ? 0 : n == 0 ? 1 : 2;
}

}  // namespace

int cmdMsgcenter(const Args& args) {
  if (args.empty()) return usage("missing command");
  const std::string& cmd = args[0];
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int status = 2;
  {
    msgcenter::VoriAdmin admin;
    HRESULT hr = admin.connect();
    if (FAILED(hr)) {
      CoUninitialize();
      return failed(hr);
    }
    LONG n = 0;
    if (cmd == "push" && args.size() == 4) {
      hr = admin.push(args[1], std::atol(args[2].c_str()), args[3], &n);
      status = FAILED(hr) ? failed(hr) : reached(n);
    } else if (cmd == "drop" && args.size() <= 2) {
      hr = admin.drop(args.size() == 2 ? args[1] : "", &n);
      status = FAILED(hr) ? failed(hr) : (std::printf("%ld\n", static_cast<long>(n)), 0);
    } else if (cmd == "mode" && args.size() == 3) {
      hr = admin.mode(args[1], args[2], &n);
      status = FAILED(hr) ? failed(hr) : n == 0 ? 0 : (std::fprintf(stderr, "ovlctl msgcenter: refused\n"), 1);
    } else if (cmd == "fault" && (args.size() == 3 || args.size() == 4)) {
      hr = admin.fault(args[1], args[2], args.size() == 4 ? args[3] : "", &n);
      status = FAILED(hr) ? failed(hr) : reached(n);
    } else if (cmd == "clients" && args.size() == 1) {
      std::string list;
      hr = admin.clients(&list);
      status = FAILED(hr) ? failed(hr) : (std::fputs(list.c_str(), stdout), 0);
    } else if (cmd == "pid" && args.size() == 1) {
      hr = admin.pid(&n);
      status = FAILED(hr) ? failed(hr) : (std::printf("%ld\n", static_cast<long>(n)), 0);
    } else {
      status = usage("unknown command or wrong arguments");
    }
  }
  CoUninitialize();
  return status;
}
