// SIGTERM, SIGINT and SIGHUP ask a program to stop: a service manager, Ctrl-C, a terminal that went
// away. A program that has a stop routine takes them on a thread of its own and runs the routine,
// rather than letting any of them end the process where it stands.
#pragma once
#include <functional>
#include <memory>

namespace ovl::platform {

inline constexpr int kStopSignalCount = 3;
// The kStopSignalCount signal numbers.
const int* stopSignalNumbers();

// Has a write to a pipe or socket whose reader is gone fail (EPIPE) rather than end the process
// (SIGPIPE); Windows has no such signal.
void ignoreBrokenPipes();

// Turns the stop signals into calls of onStop, on a thread of its own.
class StopSignalWatcher {
 public:
  // Blocks the stop signals in the calling thread, and so in every thread it starts from now on:
  // make it before the program starts any. A signal the starter chose to ignore is taken all the
  // same. onStop runs on the watcher's thread, once for each signal.
  explicit StopSignalWatcher(std::function<void()> onStop);
  // Ends the watcher's thread. The signals stay blocked: one that arrives while the program ends
  // waits instead of ending it before its stop routine is through.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ovl::platform
