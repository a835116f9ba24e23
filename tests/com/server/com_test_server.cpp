// com_test_server: a local server of the test class, as a LocalServer32 for activation tests.
//   [-Embedding] [--clsid GUID] [--idle-ms N] [--lifetime-ms N] [--pidfile PATH] [--startlog PATH]
//   [--no-register]   (--startlog: one line appended per start)
//   --hold CLSID: instead, a client that creates an instance and waits to be killed.
// Exits N ms after its last client left (idle), and after the lifetime in any case.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "tests/com/server/TestObject.h"

namespace {
std::mutex g_mu;
std::condition_variable g_cv;
bool g_changed = false;
bool g_everUsed = false;  // a client came, even one that left before the main loop looked
void onCount(bool idle) {
  std::lock_guard<std::mutex> g(g_mu);
  g_changed = true;
  if (!idle) g_everUsed = true;
  g_cv.notify_all();
}
}  // namespace

int main(int argc, char** argv) {
  CLSID clsid = comtest::CLSID_TestCalc;
  long idleMs = 300, lifetimeMs = 20000;
  std::string pidfile, hold, startlog;
  bool noRegister = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--clsid") {
      auto g = ovl::com::parseGuid(next());
      if (!g) return 64;
      clsid = *g;
    } else if (a == "--idle-ms") {
      idleMs = std::atol(next().c_str());
    } else if (a == "--lifetime-ms") {
      lifetimeMs = std::atol(next().c_str());
    } else if (a == "--pidfile") {
      pidfile = next();
    } else if (a == "--startlog") {
      startlog = next();
    } else if (a == "--no-register") {
      noRegister = true;
    } else if (a == "--hold") {
      hold = next();
    }
  }
  if (!pidfile.empty()) std::ofstream(pidfile) << ::getpid() << "\n";
  if (!startlog.empty()) std::ofstream(startlog, std::ios::app) << ::getpid() << "\n";
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (!hold.empty()) {
    auto g = ovl::com::parseGuid(hold);
    void* p = nullptr;
    HRESULT hr = g ? CoCreateInstance(*g, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, &p) : E_INVALIDARG;
    std::printf("%s\n", SUCCEEDED(hr) ? "held" : "failed");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetimeMs));
    return 0;
  }
  if (noRegister) {
    std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    return 3;
  }
  ovl::com::setServerCountHook(&onCount);
  static comtest::TestCalcFactory factory;
  DWORD cookie = 0;
  HRESULT hr = CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED,
                                     &cookie);
  if (SUCCEEDED(hr)) hr = CoResumeClassObjects();
  if (FAILED(hr)) {
    std::fprintf(stderr, "register failed: 0x%08x\n", static_cast<unsigned>(hr));
    return 2;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetimeMs);
  std::unique_lock<std::mutex> lk(g_mu);
  while (std::chrono::steady_clock::now() < end) {
    g_changed = false;
    if (g_everUsed && ovl::com::serverProcessCount() == 0) {
      // Idle: wait the idle time; quit only if nothing arrived meanwhile.
      if (!g_cv.wait_for(lk, std::chrono::milliseconds(idleMs), [] { return g_changed; }) &&
          ovl::com::suspendClassObjectsIfIdle())
        break;
      continue;
    }
    g_cv.wait_until(lk, end, [] { return g_changed; });
  }
  lk.unlock();
  CoRevokeClassObject(cookie);
  CoUninitialize();
  return 0;
}
