#include "platform/core/stopsignals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/core/threads.h"

namespace ovl::platform {

namespace {
const int kStopSignals[kStopSignalCount] = {SIGTERM, SIGINT, SIGHUP};
// Sent by the destructor to end the watcher's wait.
int wakeSignal() { return SIGRTMIN + 4; }
}  // namespace

const int* stopSignalNumbers() { return kStopSignals; }

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

struct StopSignalWatcher::State {
  std::function<void()> onStop;
  std::atomic<bool> ending{false};
  std::thread thread;
};

StopSignalWatcher::StopSignalWatcher(std::function<void()> onStop) : state_(std::make_unique<State>()) {
  state_->onStop = std::move(onStop);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigaddset(&set, wakeSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // An ignored signal is discarded when it is sent, before sigwait could take it.
  for (int sig : kStopSignals) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
  }
  State* s = state_.get();
  s->thread = startThread([s, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (s->ending.load()) return;
      if (sig != wakeSignal()) s->onStop();
    }
  });
}

StopSignalWatcher::~StopSignalWatcher() {
  state_->ending.store(true);
  pthread_kill(state_->thread.native_handle(), wakeSignal());
  state_->thread.join();
}

}  // namespace ovl::platform
