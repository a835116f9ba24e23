#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/core/stopsignals.h"
#include "platform/core/threads.h"
#include "platform/core/utf.h"
#include "platform/registry/registry.h"
#include "platform/scm/scm_internal.h"
#include "platform/scm/servicedb.h"

// The address alone is the handle: SetServiceStatus compares pointers and reads nothing from the
// object.
struct OvlServiceStatusHandle {
  int unused = 0;
};

namespace {
using namespace ovl::scm;
using namespace ovl::scm::detail;

// The control thread also wakes for this signal, sent from within the process when a stop that
// arrived too early can now be delivered, or when the dispatcher ends.
int wakeSignal() { return SIGRTMIN + 3; }

// State of the one dispatcher a process can run at a time, shared by the dispatching, service and
// control threads. Hold lock to touch the fields; active decides whether the service's calls are
// accepted.
struct Dispatcher {
  std::mutex lock;
  bool active = false;
  std::string name;  // as the database spells it
  LPHANDLER_FUNCTION handler = nullptr;
  OvlServiceStatusHandle statusHandle;
  StatusRecord record;
  bool stopPending = false;  // a stop signal waits for the service to accept it
  bool ending = false;
  pthread_t controlThread{};
};
Dispatcher g_disp;

sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int i = 0; i < ovl::platform::kStopSignalCount; ++i) sigaddset(&set, ovl::platform::stopSignalNumbers()[i]);
  sigaddset(&set, wakeSignal());
  return set;
}

bool acceptsStop(const SERVICE_STATUS& s) {
  return (s.dwCurrentState == SERVICE_RUNNING || s.dwCurrentState == SERVICE_PAUSED) &&
         (s.dwControlsAccepted & SERVICE_ACCEPT_STOP);
}

void controlLoop() {
  sigset_t set = controlSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    LPHANDLER_FUNCTION deliver = nullptr;
    {
      std::lock_guard<std::mutex> g(g_disp.lock);
      if (g_disp.ending) return;
      if (sig != wakeSignal()) g_disp.stopPending = true;  // SIGTERM, SIGINT or SIGHUP
      if (g_disp.stopPending && g_disp.handler && acceptsStop(g_disp.record.status)) {
        g_disp.stopPending = false;
        deliver = g_disp.handler;
      } else if (g_disp.record.status.dwCurrentState == SERVICE_STOP_PENDING) {
        g_disp.stopPending = false;  // already on its way down
      }
    }
    if (deliver) deliver(SERVICE_CONTROL_STOP);
  }
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
  if (!lpServiceStartTable || !lpServiceStartTable->lpServiceName || !lpServiceStartTable->lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string wname(lpServiceStartTable->lpServiceName);
  std::string name = ovl::platform::utf16ToUtf8(wname);
  auto cfg = readServiceConfig(name);
  if (!cfg) {
    // Not a service this machine knows: no controller to connect to.
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  auto self = processStartTime(::getpid());
  // Blocked before START_PENDING is recorded, so that a stop signal sent as soon as the record says
  // the service starts waits for the control thread rather than ending the process unstopped; and
  // so in the service thread, the control thread and every thread they start. A signal the starter
  // chose to ignore would be discarded before sigwait could take it.
  sigset_t set = controlSignals();
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  constexpr int kStops = ovl::platform::kStopSignalCount;
  const int* stopSignals = ovl::platform::stopSignalNumbers();
  struct sigaction previousAction[kStops] = {};
  for (int i = 0; i < kStops; ++i) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(stopSignals[i], &dfl, &previousAction[i]);
  }
  // A refused start leaves the caller's signals as they were.
  auto refuse = [&](DWORD error) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    for (int i = 0; i < kStops; ++i) ::sigaction(stopSignals[i], &previousAction[i], nullptr);
    SetLastError(error);
    return FALSE;
  };
  {
    std::lock_guard<std::mutex> g(g_disp.lock);
    if (g_disp.active) return refuse(ERROR_SERVICE_ALREADY_RUNNING);
    bool alive = false;
    auto previous = readStatusRecord(cfg->name);
    effectiveStatus(previous, &alive);
    if (alive && previous->pid != ::getpid()) return refuse(ERROR_SERVICE_ALREADY_RUNNING);
    g_disp.active = true;
    g_disp.name = cfg->name;
    g_disp.handler = nullptr;
    g_disp.stopPending = false;
    g_disp.ending = false;
    g_disp.record = StatusRecord{};
    g_disp.record.status.dwServiceType = cfg->type ? cfg->type : SERVICE_WIN32_OWN_PROCESS;
    g_disp.record.status.dwCurrentState = SERVICE_START_PENDING;
    g_disp.record.pid = ::getpid();
    g_disp.record.started = self.value_or(0);
    LONG rc = writeStatusRecord(g_disp.name, g_disp.record);
    if (rc != ERROR_SUCCESS) {
      g_disp.active = false;
      return refuse(static_cast<DWORD>(rc));
    }
  }

  std::thread control = ovl::platform::startThread(controlLoop);
  {
    std::lock_guard<std::mutex> g(g_disp.lock);
    g_disp.controlThread = control.native_handle();
  }
  std::u16string argName = wname;
  LPWSTR argv[2] = {argName.data(), nullptr};
  LPSERVICE_MAIN_FUNCTIONW main = lpServiceStartTable->lpServiceProc;
  std::thread service = ovl::platform::startThread([main, &argv] { main(1, argv); });
  service.join();

  {
    std::lock_guard<std::mutex> g(g_disp.lock);
    g_disp.ending = true;
    // A main routine that returned without saying so has stopped all the same.
    if (g_disp.record.status.dwCurrentState != SERVICE_STOPPED) {
      g_disp.record.status.dwCurrentState = SERVICE_STOPPED;
      g_disp.record.status.dwControlsAccepted = 0;
      writeStatusRecord(g_disp.name, g_disp.record);
    }
  }
  pthread_kill(control.native_handle(), wakeSignal());
  control.join();
  {
    std::lock_guard<std::mutex> g(g_disp.lock);
    g_disp.active = false;
    g_disp.handler = nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
  std::string name = lpServiceName ? ovl::platform::utf16ToUtf8(std::u16string(lpServiceName)) : std::string();
  std::lock_guard<std::mutex> g(g_disp.lock);
  if (!g_disp.active || lowerAscii(name) != lowerAscii(g_disp.name)) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (!lpHandlerProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  g_disp.handler = lpHandlerProc;
  SetLastError(ERROR_SUCCESS);
  return &g_disp.statusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  if (!lpServiceStatus || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
      lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  bool wake = false;
  pthread_t control{};
  {
    std::lock_guard<std::mutex> g(g_disp.lock);
    if (!g_disp.active || hServiceStatus != &g_disp.statusHandle) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    g_disp.record.status = *lpServiceStatus;
    LONG rc = writeStatusRecord(g_disp.name, g_disp.record);
    if (rc != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(rc));
      return FALSE;
    }
    // Judged on the new status while the lock is held. The signal only makes the control thread
    // look again, so the handler runs there and not inside the service's own status call.
    wake = g_disp.stopPending && acceptsStop(g_disp.record.status) && !g_disp.ending;
    control = g_disp.controlThread;
  }
  if (wake) pthread_kill(control, wakeSignal());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
