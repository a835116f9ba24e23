// A tiny service: scm_test_service NAME [--exit CODE] [--start-delay-ms N]
// Runs NAME under the dispatcher: START_PENDING, (delay), RUNNING accepting stop; a stop control
// reports STOP_PENDING and ends the main routine, which reports STOPPED with CODE.
// Prints "control N" for every control it receives and "dispatcher error N" when the dispatcher fails.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/utf.h"
#include "platform/scm/winsvc.h"

namespace {
std::u16string g_name;
DWORD g_exit = 0;
int g_startDelayMs = 0;
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{};
std::mutex g_lock;
std::condition_variable g_cv;
bool g_stop = false;

void report(DWORD state) {
  g_status.dwCurrentState = state;
  SetServiceStatus(g_handle, &g_status);
}

void handler(DWORD control) {
  std::printf("control %u\n", control);
  std::fflush(stdout);
  if (control != SERVICE_CONTROL_STOP) return;
  report(SERVICE_STOP_PENDING);
  std::lock_guard<std::mutex> g(g_lock);
  g_stop = true;
  g_cv.notify_all();
}

void serviceMain(DWORD, LPWSTR*) {
  g_handle = RegisterServiceCtrlHandlerW(g_name.c_str(), handler);
  if (!g_handle) {
    std::printf("handler error %u\n", GetLastError());
    return;
  }
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  report(SERVICE_START_PENDING);
  std::this_thread::sleep_for(std::chrono::milliseconds(g_startDelayMs));
  std::printf("running\n");
  std::fflush(stdout);
  report(SERVICE_RUNNING);
  std::unique_lock<std::mutex> g(g_lock);
  g_cv.wait(g, [] { return g_stop; });
  g_status.dwWin32ExitCode = g_exit;
  report(SERVICE_STOPPED);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_name = ovl::platform::utf8ToUtf16(argv[1]);
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--exit")) g_exit = static_cast<DWORD>(std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--start-delay-ms")) g_startDelayMs = std::atoi(argv[i + 1]);
  }
  SERVICE_TABLE_ENTRYW table[2] = {{g_name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::printf("dispatcher error %u\n", GetLastError());
    return 3;
  }
  return static_cast<int>(g_exit);
}
