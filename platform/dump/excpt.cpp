/*
 * Turns fatal signals and std::terminate into a call of a replaceable filter.
 * SetUnhandledExceptionFilter stores the filter and, the first time, installs the handlers;
 * onFatalSignal then claims g_owner, fills the static record and context, runs the filter, and
 * either resumes or ends the process through endBySignal. The static data may be written only
 * while g_owner is held.
 */
#include "platform/dump/excpt.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>

#include "platform/core/threads.h"
#include "platform/dump/dbghelp.h"
#include "platform/dump/dump_internal.h"

namespace {

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<bool> g_installed{false};
// The thread inside the filter; others that fail meanwhile wait for the end.
std::atomic<long> g_owner{0};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// What the filter receives; one crash at a time, so static storage serves.
CONTEXT g_context;
EXCEPTION_RECORD g_record;
EXCEPTION_POINTERS g_pointers;

long threadId() { return ::syscall(SYS_gettid); }

void endBySignal(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // The signal is blocked while its own handler runs, so without unblocking it raise would only
  // leave it pending.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void onFatalSignal(int sig, siginfo_t* info, void* uc) {
  long me = threadId();
  long expected = 0;
  if (!g_owner.compare_exchange_strong(expected, me)) {
    if (expected == me) endBySignal(sig);  // failed again inside the filter
    for (;;) ::pause();
  }
  std::memset(&g_record, 0, sizeof g_record);
  ovl::dump::detail::contextFromUcontext(static_cast<const ucontext_t*>(uc), &g_context);
  g_record.ExceptionCode = static_cast<DWORD>(sig);
  g_record.ExceptionFlags = static_cast<DWORD>(info ? info->si_code : 0);
  // A positive si_code means the kernel raised the signal; one sent by kill has 0 or less and
  // carries no fault address.
  bool faultAddress = info && info->si_code > 0 && sig != SIGABRT;
  g_record.ExceptionAddress = reinterpret_cast<PVOID>(g_context.Rip);
  if (sig == SIGSEGV || sig == SIGBUS) {
    // As an access violation: read (0) or write (1), and the address.
    g_record.NumberParameters = 2;
#if defined(__x86_64__)
    const auto* u = static_cast<const ucontext_t*>(uc);
    // Bit 1 of the page-fault error code marks a write: 6 gives 1, 4 gives 0.
    g_record.ExceptionInformation[0] = (u->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#endif
    g_record.ExceptionInformation[1] = faultAddress ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  }
  g_pointers.ExceptionRecord = &g_record;
  g_pointers.ContextRecord = &g_context;
  LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  LONG verdict = filter ? filter(&g_pointers) : EXCEPTION_CONTINUE_SEARCH;
  // An abort is not resumed, whatever the filter answers.
  if (verdict == EXCEPTION_CONTINUE_EXECUTION && sig != SIGABRT) {
    // Freed so that a later fault can claim the filter again.
    g_owner.store(0);
    return;
  }
  endBySignal(sig);
}

[[noreturn]] void onTerminate() {
  // abort() raises SIGABRT on this thread, which reaches the filter with this thread's context.
  std::abort();
}

}  // namespace

namespace ovl::dump {

bool installAltStackForThisThread() { return ovl::platform::ensureAltSignalStack(); }

}  // namespace ovl::dump

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter) {
  LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter.exchange(lpTopLevelExceptionFilter);
  if (!g_installed.exchange(true)) {
    // prepare runs before the handlers are in place, so a filter that writes a dump finds its data
    // already gathered.
    ovl::dump::prepare();
    ovl::dump::installAltStackForThisThread();
    struct sigaction sa{};
    sa.sa_sigaction = onFatalSignal;
    // SA_ONSTACK is what makes the handler use the alternate stack.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
    std::set_terminate(onTerminate);
  }
  return previous;
}

void RtlCaptureContext(PCONTEXT ContextRecord) {
  ucontext_t uc;
  ::getcontext(&uc);
  ovl::dump::detail::contextFromUcontext(&uc, ContextRecord);
}
