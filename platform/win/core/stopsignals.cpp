// A console program's stop requests: Ctrl+C, Ctrl+Break and the closing of its console, which the
// system hands to a handler on a thread of its own.
#include "platform/core/stopsignals.h"

#include <mutex>

#include "platform/core/windef.h"

namespace ovl::platform {

namespace {
std::mutex g_lock;
std::function<void()>* g_onStop = nullptr;

BOOL WINAPI consoleHandler(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard<std::mutex> g(g_lock);
  if (g_onStop) (*g_onStop)();
  return TRUE;
}
}  // namespace

const int* stopSignalNumbers() {
  static const int numbers[kStopSignalCount] = {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT};
  return numbers;
}

void ignoreBrokenPipes() {}

struct StopSignalWatcher::State {
  std::function<void()> onStop;
};

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop) : state_(new State{std::move(onStop)}) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_onStop = &state_->onStop;
  }
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

StopSignalWatcher::~StopSignalWatcher() {
  SetConsoleCtrlHandler(consoleHandler, FALSE);
  std::lock_guard<std::mutex> g(g_lock);
  g_onStop = nullptr;
}

}  // namespace ovl::platform
