/*
 * Gives each thread that reads messages a queue of its own, found by kernel thread id. A thread's
 * first valid GetMessageW or PeekMessageW call creates and registers the queue, PostThreadMessageW
 * looks it up and appends, and the thread's end unregisters it. g_lock guards the map and each
 * queue's own lock guards its messages; the two are never held together.
 */
#include "platform/core/msgloop.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/core/winerror.h"

namespace {

struct Queue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<MSG> messages;
};

std::mutex g_lock;
std::map<DWORD, std::shared_ptr<Queue>>& queues() {
  static auto* q = new std::map<DWORD, std::shared_ptr<Queue>>();  // outlives thread-exit cleanup
  return *q;
}

DWORD kernelThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

// Removes the thread's queue when the thread ends, so a later post to its id fails as on Windows.
struct QueueOwner {
  DWORD id = 0;
  std::shared_ptr<Queue> queue;
  ~QueueOwner() {
    if (!queue) return;
    std::lock_guard<std::mutex> g(g_lock);
    auto it = queues().find(id);
    // The kernel may reuse a thread id, so the entry is erased only while it still refers to this
    // queue.
    if (it != queues().end() && it->second == queue) queues().erase(it);
  }
};
thread_local QueueOwner t_owner;

// Until this has run on a thread, posts to its id fail with ERROR_INVALID_THREAD_ID, so a thread
// should peek once before others are told its id.
Queue& ownQueue() {
  if (!t_owner.queue) {
    t_owner.id = kernelThreadId();
    t_owner.queue = std::make_shared<Queue>();
    std::lock_guard<std::mutex> g(g_lock);
    queues()[t_owner.id] = t_owner.queue;
  }
  return *t_owner.queue;
}

DWORD tickCount() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<DWORD>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

bool matches(const MSG& m, UINT lo, UINT hi) {
  if (m.message == WM_QUIT) return true;  // WM_QUIT is never filtered out
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Takes the first matching message out of the queue (caller holds the lock).
bool take(Queue& q, LPMSG out, UINT lo, UINT hi, bool remove) {
  // Messages that the filter passes over keep their place and order for a later call.
  for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
    if (!matches(*it, lo, hi)) continue;
    if (out) *out = *it;
    if (remove) q.messages.erase(it);
    return true;
  }
  return false;
}

}  // namespace

DWORD GetCurrentThreadId() { return kernelThreadId(); }

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (hWnd) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  Queue& q = ownQueue();
  std::unique_lock<std::mutex> g(q.lock);
  // The predicate only probes, copying and removing nothing. The lock is held from the successful
  // probe to the take below, which therefore finds that message.
  q.ready.wait(g, [&] { return take(q, nullptr, wMsgFilterMin, wMsgFilterMax, false); });
  take(q, lpMsg, wMsgFilterMin, wMsgFilterMax, true);
  return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

// Never waits. WM_QUIT gives TRUE here, unlike in GetMessageW, so the caller must look at the
// message itself; without PM_REMOVE the next call can find the same one again.
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (hWnd) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  Queue& q = ownQueue();
  std::lock_guard<std::mutex> g(q.lock);
  return take(q, lpMsg, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // The shared pointer keeps the queue alive through the push and the notify, even if its thread
  // ends meanwhile.
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = queues().find(idThread);
    if (it != queues().end()) q = it->second;
  }
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  MSG m{};
  m.message = Msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = tickCount();
  {
    std::lock_guard<std::mutex> g(q->lock);
    q->messages.push_back(m);
  }
  q->ready.notify_all();
  return TRUE;
}

void PostQuitMessage(int nExitCode) {
  // The exit code travels in wParam. The message joins the back of the queue, so an unfiltered
  // read takes earlier messages first.
  PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, static_cast<WPARAM>(nExitCode), 0);
}

BOOL TranslateMessage(const MSG* lpMsg) { return FALSE; }

LRESULT DispatchMessageW(const MSG* lpMsg) { return 0; }
