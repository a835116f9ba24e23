#include "platform/com/combase.h"

#include <atomic>
#include <mutex>

namespace ovl::com {

namespace {
std::mutex g_countLock;
ULONG g_count = 0;
bool g_suspended = false;
std::atomic<ServerCountHook> g_hook{nullptr};

std::mutex g_notifyLock;

// After a change to or from zero. Not under the count's lock: the hook takes the idle monitor's lock,
// which is held while the monitor calls suspendClassObjectsIfIdle. One call at a time, each telling
// the count as it is by then, so that two changes on two threads cannot reach the hook in the wrong
// order and leave it told "busy" at zero.
void notify(ULONG before, ULONG after) {
  ServerCountHook hook = g_hook.load();
  if (!hook || (before != 0 && after != 0)) return;
  std::lock_guard<std::mutex> n(g_notifyLock);
  bool idle;
  {
    std::lock_guard<std::mutex> g(g_countLock);
    idle = g_count == 0;
  }
  hook(idle);
}
}  // namespace

void registerOpaqueInterface(REFIID) {}
void registerProxyFactory(REFIID, ProxyFactory) {}
void setLogHook(LogHook) {}
void setInlineCallFilter(InlineCallFilter) {}
void setServerCountHook(ServerCountHook hook) { g_hook.store(hook); }

ULONG addServerReference() {
  ULONG before, after;
  {
    std::lock_guard<std::mutex> g(g_countLock);
    if (g_suspended) return 0;
    before = g_count;
    after = ++g_count;
  }
  notify(before, after);
  return after;
}

ULONG releaseServerReference() {
  ULONG before, after;
  {
    std::lock_guard<std::mutex> g(g_countLock);
    if (g_suspended) return 0;
    before = g_count;
    if (g_count > 0) --g_count;
    after = g_count;
  }
  notify(before, after);
  return after;
}

bool suspendClassObjectsIfIdle() {
  std::lock_guard<std::mutex> g(g_countLock);
  if (g_count != 0 || FAILED(CoSuspendClassObjects())) return false;
  g_suspended = true;
  return true;
}

}  // namespace ovl::com
