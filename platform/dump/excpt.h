// Structured exceptions as far as a crash filter needs them: fatal signals (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, taken on an alternate stack) and std::terminate reach the unhandled-exception
// filter. The exception code is the signal number; ExceptionFlags holds the signal's si_code.
#pragma once
#include "platform/core/windef.h"

using DWORD64 = std::uint64_t;
using ULONG64 = std::uint64_t;

struct alignas(16) M128A {
  ULONGLONG Low;
  LONGLONG High;
};

// The x64 thread context in its Windows layout (1232 bytes). FltSave has the FXSAVE layout.
struct alignas(16) CONTEXT {
  DWORD64 P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  DWORD ContextFlags;
  DWORD MxCsr;
  WORD SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  DWORD EFlags;
  DWORD64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  DWORD64 Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  DWORD64 R8, R9, R10, R11, R12, R13, R14, R15;
  DWORD64 Rip;
  alignas(16) BYTE FltSave[512];
  M128A VectorRegister[26];
  DWORD64 VectorControl;
  DWORD64 DebugControl, LastBranchToRip, LastBranchFromRip, LastExceptionToRip, LastExceptionFromRip;
};
static_assert(sizeof(CONTEXT) == 1232, "CONTEXT keeps the Windows x64 layout");
using PCONTEXT = CONTEXT*;

constexpr DWORD CONTEXT_AMD64 = 0x00100000;
constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1;
constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2;
constexpr DWORD CONTEXT_SEGMENTS = CONTEXT_AMD64 | 0x4;
constexpr DWORD CONTEXT_FLOATING_POINT = CONTEXT_AMD64 | 0x8;
constexpr DWORD CONTEXT_FULL = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;

constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;
constexpr DWORD EXCEPTION_NONCONTINUABLE = 0x1;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  std::uintptr_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
using PEXCEPTION_RECORD = EXCEPTION_RECORD*;

struct EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PCONTEXT ContextRecord;
};
using PEXCEPTION_POINTERS = EXCEPTION_POINTERS*;

constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* ExceptionInfo);

// Installs the filter (null: none) and returns the previous one. The first call also prepares what
// the dump writer needs ahead of a crash and gives the calling thread an alternate signal stack.
// The filter runs on the failing thread: EXCEPTION_CONTINUE_EXECUTION resumes it, anything else ends
// the process by the signal's default action (so the parent sees the crash). A second thread failing
// while the filter runs waits for the process to end.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter);

// Fills a context with the caller's registers.
void RtlCaptureContext(PCONTEXT ContextRecord);

namespace ovl::dump {
// An alternate signal stack for the calling thread, so that a stack overflow on it still reaches the
// filter. Threads do not inherit it: the threads of the process get theirs from
// ovl::platform::startThread (platform/core/threads.h).
bool installAltStackForThisThread();
}  // namespace ovl::dump
