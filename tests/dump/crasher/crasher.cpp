// dump_crasher MODE: installs the crash filter, then fails.
//   segv: writes through a null pointer      abort: calls abort()
//   terminate: lets an exception escape      thread-segv: a worker thread faults
//   wait: prints "ready" and waits for a signal from outside
//   overflow: recurses until the stack is gone (the filter runs on the alternate stack)
//   thread-overflow: the same on a thread started as the service starts its threads
// Before failing it puts the text "STACK-MARK-7f3a" in a local buffer, for the dump's stack copy.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/core/threads.h"
#include "service/CrashDump.h"

namespace {

volatile int g_depthLimit = 1 << 30;  // far beyond any stack

__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_depthLimit) return frame[0];
  return recurse(depth + 1) + frame[0];
}

__attribute__((noinline)) void fail(const std::string& mode) {
  volatile char mark[32];
  const char text[] = "STACK-MARK-7f3a";
  for (size_t i = 0; i < sizeof text; ++i) mark[i] = text[i];
  if (mode == "segv") {
    // An address in the never-mapped first page: a real fault, not a null store a checker would stop.
    // The address goes through a volatile so the optimiser cannot see (and reject) the store.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = static_cast<int>(mark[0]);
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "terminate") {
    throw std::runtime_error("nobody catches this");
  } else if (mode == "overflow") {
    recurse(0);
  } else if (mode == "wait") {
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  (void)mark[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);  // the test wants our dump, not the system's core file
  CrashDump::installCrashFilter();
  std::string mode = argv[1];
  if (mode == "thread-segv") {
    std::thread t([] { fail("segv"); });
    t.join();
  } else if (mode == "thread-overflow") {
    std::thread t = ovl::platform::startThread([] { fail("overflow"); });
    t.join();
  } else {
    fail(mode);
  }
  return 0;
}
