#include "platform/com/combase.h"

#include <atomic>
#include <mutex>

namespace ovl::com {

namespace {
std::mutex g_countLock;
ULONG g_count = 0;
bool g_suspended = false;
std::atomic<ServerCountHook> g_hook{nullptr};

// Called without the lock, as the stand-in calls it: the hook takes the idle monitor's lock, which is
// held while the monitor calls suspendClassObjectsIfIdle.
void notify(ULONG before, ULONG after) {
  ServerCountHook hook = g_hook.load();
  if (!hook) return;
  if (before > 0 && after == 0) hook(true);
  if (before == 0 && after > 0) hook(false);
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
