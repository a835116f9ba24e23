// ovlctl service query|start|stop NAME: the service control manager from the command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/core/utf.h"
#include "platform/core/wide.h"
#include "platform/scm/servicedb.h"
#include "platform/scm/winsvc.h"
#include "tools/ovlctl/commands.h"
#include "tools/ovlctl/errors.h"
#include "tools/ovlctl/help.h"

namespace {

using ovlctl::kFailed;
using ovlctl::kOk;
constexpr int kNotInState = ovlctl::kNotThere;
// How long start and stop wait for the state they asked for, unless --timeout says otherwise.
constexpr int kDefaultWaitSeconds = 60;

// "service 'Nope' is not installed (1060)"; a missing service or one in the wrong state is status 1.
int failed(const std::string& name, DWORD code) {
  // state decides the wording and the exit status together, so a code added here needs a message
  // text that reads on after "is".
  const bool state = code == ERROR_SERVICE_DOES_NOT_EXIST || code == ERROR_SERVICE_NOT_ACTIVE ||
                     code == ERROR_SERVICE_ALREADY_RUNNING || code == ERROR_SERVICE_DISABLED ||
                     code == ERROR_SERVICE_MARKED_FOR_DELETE;
  std::fprintf(stderr, "ovlctl service: service '%s'%s%s\n", name.c_str(), state ? " is " : ": ",
               ovlctl::win32Text(code).c_str());
  return state ? kNotInState : kFailed;
}

// Line breaks are written as two visible characters, so a description of several lines still fills
// one output line.
std::string oneLine(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// Opens the service; on failure prints the reason and returns null.
struct Handles {
  SC_HANDLE scm = nullptr;
  SC_HANDLE svc = nullptr;
  ~Handles() {
    // The service handle goes before the manager it was opened through; null handles are skipped,
    // so a half-finished open is cleaned up too.
    if (svc) CloseServiceHandle(svc);
    if (scm) CloseServiceHandle(scm);
  }
};

int open(Handles& h, const std::string& name, DWORD access) {
  h.scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!h.scm) {
    std::fprintf(stderr, "ovlctl service: the service control manager cannot be opened: %s\n",
                 ovlctl::win32Text(GetLastError()).c_str());
    return kFailed;
  }
  std::u16string wname = ovl::platform::utf8ToUtf16(name);
  h.svc = OpenServiceW(h.scm, ovl::platform::wide(wname), access);
  if (!h.svc) return failed(name, GetLastError());
  return kOk;
}

// False covers three outcomes: the query failed, a wanted start ended in STOPPED, or the time ran
// out. st keeps the last status read, which the callers print. The state is looked at before the
// clock, so the service is asked at least once and a state reached on the last round still counts.
bool waitForState(SC_HANDLE svc, DWORD want, int seconds, SERVICE_STATUS& st) {
  // The steady clock keeps the limit right when the system time is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (!QueryServiceStatus(svc, &st)) return false;
    if (st.dwCurrentState == want) return true;
    // A start that ended in STOPPED will not reach RUNNING any more.
    if (want == SERVICE_RUNNING && st.dwCurrentState == SERVICE_STOPPED) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int query(const std::string& name) {
  Handles h;
  if (int rc = open(h, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)) return rc;
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(h.svc, &st)) return failed(name, GetLastError());
  auto cfg = ovl::scm::readServiceConfig(name);
  if (!cfg) return failed(name, ERROR_SERVICE_DOES_NOT_EXIST);
  std::printf("Name: %s\n", cfg->name.c_str());
  std::printf("State: %s\n", ovl::scm::stateName(st.dwCurrentState));
  std::printf("ExitCode: %u\n", static_cast<unsigned>(st.dwWin32ExitCode));
  std::printf("Type: %u\n", static_cast<unsigned>(cfg->type));
  std::printf("Start: %u (%s)\n", static_cast<unsigned>(cfg->start), ovl::scm::startTypeName(cfg->start));
  std::printf("ErrorControl: %u\n", static_cast<unsigned>(cfg->errorControl));
  std::printf("ImagePath: %s\n", cfg->imagePath.c_str());
  std::string deps;
  for (const auto& d : cfg->dependencies) deps += (deps.empty() ? "" : ",") + d;
  std::printf("DependOnService: %s\n", deps.c_str());
  std::printf("DisplayName: %s\n", cfg->displayName.c_str());
  std::printf("ObjectName: %s\n", cfg->objectName.c_str());
  std::printf("Description: %s\n", oneLine(cfg->description).c_str());
  if (!cfg->systemdUnit.empty()) std::printf("SystemdUnit: %s\n", cfg->systemdUnit.c_str());
  return kOk;
}

int start(const std::string& name, int seconds) {
  Handles h;
  if (int rc = open(h, name, SERVICE_START | SERVICE_QUERY_STATUS)) return rc;
  if (!StartServiceW(h.svc, 0, nullptr)) {
    DWORD e = GetLastError();
    return failed(name, e);
  }
  SERVICE_STATUS st{};
  if (!waitForState(h.svc, SERVICE_RUNNING, seconds, st)) {
    std::printf("State: %s\n", ovl::scm::stateName(st.dwCurrentState));
    // Where the service manager keeps a started service's output, when it keeps it.
    const std::string output = ovl::scm::outputPath(name);
    std::fprintf(stderr, "ovlctl service: service '%s' did not reach RUNNING (exit code %u)%s%s\n", name.c_str(),
                 static_cast<unsigned>(st.dwWin32ExitCode), output.empty() ? "" : "; its output: ", output.c_str());
    return kNotInState;
  }
  std::printf("State: RUNNING\n");
  return kOk;
}

int stop(const std::string& name, int seconds) {
  Handles h;
  if (int rc = open(h, name, SERVICE_STOP | SERVICE_QUERY_STATUS)) return rc;
  SERVICE_STATUS st{};
  if (!ControlService(h.svc, SERVICE_CONTROL_STOP, &st)) {
    DWORD e = GetLastError();
    if (e == ERROR_SERVICE_NOT_ACTIVE) std::printf("State: STOPPED\n");
    return failed(name, e);
  }
  if (!waitForState(h.svc, SERVICE_STOPPED, seconds, st)) {
    std::printf("State: %s\n", ovl::scm::stateName(st.dwCurrentState));
    std::fprintf(stderr, "ovlctl service: service '%s' did not reach STOPPED\n", name.c_str());
    return kNotInState;
  }
  std::printf("State: STOPPED\nExitCode: %u\n", static_cast<unsigned>(st.dwWin32ExitCode));
  return kOk;
}

}  // namespace

int cmdService(const Args& args) {
  std::string verb, name;
  bool haveName = false, optionsDone = false;
  int seconds = kDefaultWaitSeconds;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty first word fails the test below, so past the first round verb is one of the three
    // commands.
    if (verb.empty()) {
      verb = a;
      if (verb != "query" && verb != "start" && verb != "stop")
        return ovlctl::usageError("service", "", "unknown command '" + verb + "'");
    } else if (!optionsDone && a == "--") {
      optionsDone = true;
    } else if (!optionsDone && a == "--timeout" && verb != "query") {
      // end stays null when no word follows --timeout. An empty word leaves v at 0, 10s stops at
      // the s, and an overflowing number comes back far above 3600 or below 0, so a single test
      // refuses them all.
      char* end = nullptr;
      long v = i + 1 < args.size() ? std::strtol(args[i + 1].c_str(), &end, 10) : 0;
      if (!end || *end || v <= 0 || v > 3600)
        return ovlctl::usageError("service", verb, "--timeout needs a number of seconds from 1 to 3600");
      ++i;
      seconds = static_cast<int>(v);
    } else if (!haveName) {
      // With query, --timeout gets no special meaning and lands here as a NAME, like any other
      // word.
      name = a;
      haveName = true;
    } else {
      return ovlctl::usageError("service", verb, "one NAME, please");
    }
  }
  if (verb.empty()) return ovlctl::usageError("service", "", "missing command");
  if (!haveName || name.empty()) return ovlctl::usageError("service", verb, "missing NAME");
  if (verb == "query") return query(name);
  if (verb == "start") return start(name, seconds);
  return stop(name, seconds);
}
