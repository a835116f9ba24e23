// ovlctl service query|start|stop NAME: the service control manager from the command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/core/utf.h"
#include "platform/scm/servicedb.h"
#include "platform/scm/winsvc.h"
#include "tools/ovlctl/commands.h"

namespace {

constexpr int kOk = 0;
constexpr int kNotInState = 1;
constexpr int kFailed = 2;
// How long start and stop wait for the state they asked for, unless --timeout says otherwise.
constexpr int kDefaultWaitSeconds = 60;

int usage() {
  std::fputs("usage: ovlctl service query|start|stop NAME [--timeout SECONDS]\n", stderr);
  return kFailed;
}

int failed(const char* what, DWORD code) {
  std::fprintf(stderr, "ovlctl: %s failed: error %u\n", what, code);
  return kFailed;
}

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
    if (svc) CloseServiceHandle(svc);
    if (scm) CloseServiceHandle(scm);
  }
};

int open(Handles& h, const std::string& name, DWORD access) {
  h.scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!h.scm) return failed("OpenSCManagerW", GetLastError());
  std::u16string wname = ovl::platform::utf8ToUtf16(name);
  h.svc = OpenServiceW(h.scm, wname.c_str(), access);
  if (!h.svc) return failed("OpenServiceW", GetLastError());
  return kOk;
}

bool waitForState(SC_HANDLE svc, DWORD want, int seconds, SERVICE_STATUS& st) {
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
  if (!QueryServiceStatus(h.svc, &st)) return failed("QueryServiceStatus", GetLastError());
  auto cfg = ovl::scm::readServiceConfig(name);
  if (!cfg) return failed("reading the service entry", ERROR_SERVICE_DOES_NOT_EXIST);
  std::printf("Name: %s\n", cfg->name.c_str());
  std::printf("State: %s\n", ovl::scm::stateName(st.dwCurrentState));
  std::printf("ExitCode: %u\n", st.dwWin32ExitCode);
  std::printf("Type: %u\n", cfg->type);
  std::printf("Start: %u (%s)\n", cfg->start, ovl::scm::startTypeName(cfg->start));
  std::printf("ErrorControl: %u\n", cfg->errorControl);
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
    if (e == ERROR_SERVICE_ALREADY_RUNNING) {
      std::fprintf(stderr, "ovlctl: %s is already running\n", name.c_str());
      return kNotInState;
    }
    return failed("StartServiceW", e);
  }
  SERVICE_STATUS st{};
  if (!waitForState(h.svc, SERVICE_RUNNING, seconds, st)) {
    std::printf("State: %s\n", ovl::scm::stateName(st.dwCurrentState));
    std::fprintf(stderr, "ovlctl: %s did not reach RUNNING (exit code %u); its output: %s\n", name.c_str(),
                 st.dwWin32ExitCode, ovl::scm::outputPath(name).c_str());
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
    if (e == ERROR_SERVICE_NOT_ACTIVE) {
      std::fprintf(stderr, "ovlctl: %s is not running\n", name.c_str());
      std::printf("State: STOPPED\n");
      return kNotInState;
    }
    return failed("ControlService", e);
  }
  if (!waitForState(h.svc, SERVICE_STOPPED, seconds, st)) {
    std::printf("State: %s\n", ovl::scm::stateName(st.dwCurrentState));
    std::fprintf(stderr, "ovlctl: %s did not reach STOPPED\n", name.c_str());
    return kNotInState;
  }
  std::printf("State: STOPPED\nExitCode: %u\n", st.dwWin32ExitCode);
  return kOk;
}

}  // namespace

int cmdService(const Args& args) {
  std::string verb, name;
  int seconds = kDefaultWaitSeconds;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--timeout" && i + 1 < args.size()) {
      char* end = nullptr;
      long v = std::strtol(args[++i].c_str(), &end, 10);
      if (!end || *end || v <= 0 || v > 3600) return usage();
      seconds = static_cast<int>(v);
    } else if (verb.empty()) {
      verb = args[i];
    } else if (name.empty()) {
      name = args[i];
    } else {
      return usage();
    }
  }
  if (name.empty()) return usage();
  if (verb == "query") return query(name);
  if (verb == "start") return start(name, seconds);
  if (verb == "stop") return stop(name, seconds);
  return usage();
}
