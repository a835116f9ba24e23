// ovlctl msgcenter: the admin calls of the message-center service's class "VORI.VORIConnect.1"
// (activation starts the service when it is not running).
//   push CLIENT TYPE BODY | drop [CLIENT] | mode login|send VALUE | fault CLIENT KIND [ARG] | clients | pid
// Exit status: 0 done, 1 no connection reached or a value refused, 2 usage errors and failures (a
// caller who may not administer, a fault call to a service started without --faults).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "peers/msgcenter/VoriAdmin.h"
#include "tools/ovlctl/commands.h"
#include "tools/ovlctl/errors.h"
#include "tools/ovlctl/help.h"

namespace {

int usage(const std::string& cmd, const std::string& why) { return ovlctl::usageError("msgcenter", cmd, why); }

// "root", or "LocalSystem" on Windows: the start of the access rule.
std::string machineAccount() {
  const std::string rule = ovl::com::AdminAccess::rule();
  return rule.substr(0, rule.find(','));
}

int failed(HRESULT hr) {
  char num[16];
  std::snprintf(num, sizeof num, "0x%08x", static_cast<unsigned>(hr));
  // Refusals of the service itself, said as such rather than as a service out of reach.
  if (hr == E_ACCESSDENIED)
    return ovlctl::complain("msgcenter",
                            std::string("access denied (") + num +
                                "): the admin calls are for " + machineAccount() +
                                ", the message-center service's own user and its admin group",
                            ovlctl::kFailed);
  if (hr == HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED))
    return ovlctl::complain("msgcenter",
                            std::string("fault calls are off (") + num +
                                "): ovl-msgcenter was started without --faults (register it with "
                                "ovl-msgcenter -RegServer --faults)",
                            ovlctl::kFailed);
  if (hr == msgcenter::kAdminPipeUntrusted)
    return ovlctl::complain("msgcenter",
                            std::string("the admin pipe is held by a process of another user (") + num +
                                "), not by the message-center service: nothing was sent",
                            ovlctl::kFailed);
  return ovlctl::complain("msgcenter", "the message-center service cannot be reached: " +
                                           ovlctl::hresultText(hr, "ovl-msgcenter -RegServer"),
                          ovlctl::kFailed);
}

// Prints the count and derives the status from it: 3 gives 0, 0 gives 1 because no connection was
// reached, and a negative count gives 2.
int reached(LONG n) {
  std::printf("%ld\n", static_cast<long>(n));
  return n > 0 ? 0 : n == 0 ? 1 : 2;
}

}  // namespace

int cmdMsgcenter(const Args& args) {
  if (args.empty()) return usage("", "missing command");
  const std::string& cmd = args[0];
  // The usage texts double as the list of known commands, so a new command needs a usage text
  // before it gets past this line.
  if (ovlctl::usageText("msgcenter", cmd).empty()) return usage("", "unknown command '" + cmd + "'");
  struct Arity {
    const char* cmd;
    std::size_t min, max;  // words, the command's own included
  };
  // The bounds count the command word, so push with CLIENT, TYPE and BODY is exactly 4 and fault,
  // with its optional ARG, is 3 to 4.
  static const Arity arities[] = {{"push", 4, 4}, {"drop", 1, 2}, {"mode", 3, 3},
                                  {"fault", 3, 4}, {"clients", 1, 1}, {"pid", 1, 1}};
  for (const auto& a : arities)
    if (cmd == a.cmd && (args.size() < a.min || args.size() > a.max)) return usage(cmd, "wrong arguments for " + cmd);
  // This runs after the arity check, which guarantees that args[2] exists. Nine digits at most
  // keep the number at or below 999999999, so the atol further down cannot overflow and needs no
  // error check of its own.
  if (cmd == "push" &&
      (args[2].empty() || args[2].size() > 9 || args[2].find_first_not_of("0123456789") != std::string::npos))
    return usage(cmd, "TYPE must be a number, not '" + args[2] + "'");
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
      // The count is only printed: dropping nobody still ends with status 0, unlike push and
      // fault, where reached turns a zero count into 1.
      status = FAILED(hr) ? failed(hr) : (std::printf("%ld\n", static_cast<long>(n)), 0);
    } else if (cmd == "mode" && args.size() == 3) {
      hr = admin.mode(args[1], args[2], &n);
      // Here n is an answer code, not a count: zero means accepted and anything else is a refusal.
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
      status = usage(cmd, "wrong arguments for " + cmd);
    }
  }
  // The inner block has closed by now, so admin is destroyed before COM is shut down for this
  // thread.
  CoUninitialize();
  return status;
}
