#include "platform/core/threads.h"

#include <signal.h>
#include <sys/mman.h>

namespace ovl::platform {

namespace {

// Room for the crash filter and the dump writer, which run on it.
constexpr size_t kAltStackSize = 64 * 1024;

// The stack this thread mapped for itself; unmapped (after switching it off) when the thread ends.
struct OwnAltStack {
  void* mem = nullptr;
  ~OwnAltStack() {
    if (mem == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mem, kAltStackSize);
  }
};
thread_local OwnAltStack t_altStack;

}  // namespace

bool ensureAltSignalStack() {
  // A thread that has one already (a sanitizer's runtime gives every thread one) keeps it.
  stack_t old{};
  if (::sigaltstack(nullptr, &old) == 0 && !(old.ss_flags & SS_DISABLE) && old.ss_size >= kAltStackSize / 2)
    return true;
  void* mem = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackSize;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(mem, kAltStackSize);
    return false;
  }
  t_altStack.mem = mem;
  return true;
}

}  // namespace ovl::platform
