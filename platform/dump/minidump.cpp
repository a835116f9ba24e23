/*
 * Writes a minidump of the running process to an open handle. A dump first scans the memory map
 * for the stack and the loaded modules, asks the optional callback what to keep, then computes the
 * offset of each part, and finally writes the parts front to back without seeking. The layout and
 * writing passes must therefore agree on order and size to the byte. Working data sits in static
 * storage shared by the steps, and a busy flag admits one dump at a time. System facts are
 * gathered once and can be collected before a crash.
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/dump/dbghelp.h"
#include "platform/dump/dump_internal.h"
#include "platform/dump/fileapi.h"

// Everything below runs inside a crash filter: static storage only, system calls only.
namespace {

constexpr DWORD kSignature = 0x504D444D;  // "MDMP"
constexpr DWORD kVersion = 0xA793;
constexpr WORD kArchAmd64 = 9;
constexpr WORD kArchUnknown = 0xFFFF;
constexpr DWORD kPlatformLinux = 0x8201;  // the platform id dump readers know Linux by

// Further modules are left out once the table is full; the dump itself goes on.
constexpr size_t kMaxModules = 512;
// Counts bytes in a stored UTF-8 path and UTF-16 units in g_wpath, with the terminator included in
// both.
constexpr size_t kMaxPath = 512;
constexpr size_t kMaxDataSegs = 256;
constexpr unsigned long long kMaxStackCopy = 1024 * 1024;
// The limit is for the data segments of all modules together, not for each one.
constexpr unsigned long long kMaxDataSegCopy = 4 * 1024 * 1024;
// The x86-64 System V ABI lets a function use 128 bytes below its stack pointer without moving it,
// so live data may lie there.
constexpr unsigned long long kRedZone = 128;
// The farthest a mapping may start above the stack pointer and still be taken for the stack of a
// thread that overran it.
constexpr unsigned long long kGuardReach = 1024 * 1024;

// Sizes of the records in the file.
constexpr DWORD kHeaderSize = 32;
// The sizes here feed the offset calculation, while the fields are written one by one further
// down. Adding or dropping a field without changing its size here shifts everything after it away
// from its recorded offset.
constexpr DWORD kDirEntrySize = 12;
constexpr DWORD kSystemInfoSize = 56;
constexpr DWORD kExceptionStreamSize = 168;
constexpr DWORD kThreadSize = 48;
constexpr DWORD kModuleSize = 108;
constexpr DWORD kMemoryDescSize = 16;

// One file's run of mappings, with end exclusive. nameRva is set during layout and only for
// modules that are kept.
struct Module {
  unsigned long long base, end;
  unsigned long long inode;
  char path[kMaxPath];
  DWORD nameRva;
};

// end is exclusive. For g_stack, rva is a file offset; in g_dataSegs it is the index of the owning
// module, and the file offsets are counted separately while writing.
struct Range {
  unsigned long long start, end;
  DWORD rva;
};

// Filled by prepare() and only read afterwards. The defaults stand for whatever could not be found
// out.
struct Prepared {
  std::atomic<bool> done{false};
  WORD arch = kArchUnknown;
  DWORD cpus = 0;
  DWORD major = 0, minor = 0, build = 0;
  char csd[256] = {0};
  DWORD vendor[3] = {0, 0, 0};
  DWORD versionInfo = 0, featureInfo = 0;
};
Prepared g_prep;

Module g_modules[kMaxModules];
size_t g_moduleCount = 0;
// Both keep arrays run parallel to g_modules and are set anew for each module in every dump.
bool g_keepModule[kMaxModules];
bool g_keepDataSeg[kMaxModules];
Range g_dataSegs[kMaxDataSegs];
size_t g_dataSegCount = 0;
Range g_stack;
bool g_haveStack = false;
// Set once a readable mapping holding the stack pointer is found; from then on the guess for an
// overrun stack is no longer considered.
bool g_stackExact = false;
WCHAR g_wpath[kMaxPath];
CONTEXT g_ownContext;
MINIDUMP_CALLBACK_INPUT g_cbIn;
MINIDUMP_CALLBACK_OUTPUT g_cbOut;
// Guards the static data in this namespace during a dump. A second caller is turned away rather
// than made to wait, because a crash inside the dump would otherwise wait for itself.
std::atomic<bool> g_busy{false};

// Buffered output that keeps count of the file offset.
struct Out {
  int fd = -1;
  bool failed = false;
  DWORD offset = 0;
  char buf[16384];
  size_t used = 0;

  void flush() {
    size_t done = 0;
    while (done < used) {
      ssize_t n = ::write(fd, buf + done, used - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The rest of the buffer is dropped and writing goes on. The failure is looked at once, at
        // the end of the dump, so the small writers need no return value.
        failed = true;
        break;
      }
      done += static_cast<size_t>(n);
    }
    used = 0;
  }
  void put(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n) {
      // Flushing happens only when more data arrives at a full buffer. With 16000 bytes used, a
      // put of 1000 copies 384, flushes, then copies the other 616.
      if (used == sizeof buf) flush();
      size_t k = sizeof buf - used < n ? sizeof buf - used : n;
      std::memcpy(buf + used, c, k);
      used += k;
      c += k;
      n -= k;
      offset += static_cast<DWORD>(k);
    }
  }
  // Values go out in the machine's own byte order, which is little-endian on x86-64 as the format
  // wants.
  void u16(WORD v) { put(&v, 2); }
  void u32(DWORD v) { put(&v, 4); }
  void u64(ULONGLONG v) { put(&v, 8); }
  void zeros(size_t n) {
    static const char z[64] = {0};
    while (n) {
      size_t k = n < sizeof z ? n : sizeof z;
      put(z, k);
      n -= k;
    }
  }
  // Process memory straight from where it lies; what cannot be read is written as zeros.
  void memory(unsigned long long start, unsigned long long size) {
    // The writes below bypass the buffer, so anything still in it must reach the file first or the
    // parts would change places.
    flush();
    unsigned long long done = 0;
    while (done < size) {
      size_t chunk = size - done < 4096 ? static_cast<size_t>(size - done) : 4096;
      // The raw call: the memory is read by the kernel, not by an instrumented library function.
      ssize_t n = ::syscall(SYS_write, fd, reinterpret_cast<const void*>(start + done), chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The kernel reports an unreadable address as an error instead of raising a fault. Zeros
        // for the whole chunk keep the range at its declared length, so later offsets stay right.
        if (errno == EFAULT) {
          zeros(chunk);
          flush();
          n = static_cast<ssize_t>(chunk);
          offset -= static_cast<DWORD>(chunk);  // zeros() counted it already
        } else {
          failed = true;
          return;
        }
      }
      done += static_cast<unsigned long long>(n);
      offset += static_cast<DWORD>(n);
    }
  }
};
Out g_out;

// Number of UTF-16 units of a UTF-8 text.
size_t utf16Length(const char* s) {
  // Counts lead bytes and skips continuation bytes. A lead of 0xF0 or more starts a character
  // beyond U+FFFF, which takes a surrogate pair: C3 A9 counts 1, F0 9F 98 80 counts 2.
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if ((*p & 0xC0) == 0x80) continue;
    n += (*p >= 0xF0) ? 2 : 1;
  }
  return n;
}

// UTF-8 to UTF-16 into a fixed buffer (cut when too long).
void widen(const char* s, WCHAR* out, size_t cap) {
  size_t o = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  // Each round may add two units, and a terminator must still fit after them. The tests on p[1] to
  // p[3] keep a sequence cut short by the end of the text from being read past its terminator.
  while (*p && o + 2 < cap) {
    unsigned cp;
    if (*p < 0x80) { cp = *p++; }
    else if ((*p >> 5) == 6 && p[1]) { cp = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F); p += 2; }
    else if ((*p >> 4) == 14 && p[1] && p[2]) { cp = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F); p += 3; }
    else if ((*p >> 3) == 30 && p[1] && p[2] && p[3]) {
      cp = ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      p += 4;
    } else { cp = 0xFFFD; ++p; }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      cp -= 0x10000;
      out[o++] = static_cast<WCHAR>(0xD800 + (cp >> 10));
      out[o++] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
    } else {
      out[o++] = static_cast<WCHAR>(cp);
    }
  }
  out[o] = 0;
}

// Must give exactly the number of bytes putString writes, since the layout relies on it. For "ab"
// that is 4 + 4 + 2 = 10, rounded up to 12.
DWORD stringSize(const char* s) {
  // Length, the UTF-16 units, a terminator; kept 4-aligned.
  DWORD n = 4 + static_cast<DWORD>(utf16Length(s)) * 2 + 2;
  return (n + 3) & ~3u;
}

void putString(const char* s) {
  size_t units = utf16Length(s);
  // The length field counts bytes, not units, and leaves out the terminator.
  g_out.u32(static_cast<DWORD>(units * 2));
  widen(s, g_wpath, kMaxPath);
  size_t written = 0;
  for (; g_wpath[written]; ++written) g_out.u16(g_wpath[written]);
  for (; written < units; ++written) g_out.u16(0);  // a path cut by widen keeps its declared length
  g_out.u16(0);
  DWORD n = 4 + static_cast<DWORD>(units) * 2 + 2;
  // Pads to the next multiple of 4: two zero bytes for "ab", none for "abc", which already takes
  // 12.
  g_out.zeros(((n + 3) & ~3u) - n);
}

// Leaves p on the first character that is not a lowercase hex digit, so the caller can check the
// separator. Without any digits the result is 0.
unsigned long long parseHex(const char*& p) {
  unsigned long long v = 0;
  for (;; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') v = v * 16 + static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
    else break;
  }
  return v;
}

unsigned long long parseDec(const char*& p) {
  unsigned long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
  return v;
}

bool startsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// One line of /proc/self/maps: "start-end perms offset dev inode path".
void takeMapping(const char* line, unsigned long long sp) {
  const char* p = line;
  unsigned long long start = parseHex(p);
  if (*p++ != '-') return;
  unsigned long long end = parseHex(p);
  if (*p++ != ' ') return;
  char perms[5] = {0};
  for (int i = 0; i < 4 && *p; ++i) perms[i] = *p++;
  ++p;
  unsigned long long offset = parseHex(p);
  ++p;
  while (*p && *p != ' ') ++p;  // device
  ++p;
  unsigned long long inode = parseDec(p);
  while (*p == ' ') ++p;
  const char* path = p;

  if (sp >= start && sp < end && perms[0] == 'r') {
    // Starts a red zone below the stack pointer, but not below the mapping: with sp at 0x7000 in a
    // mapping from 0x5000, the copy starts at 0x6F80.
    g_stack.start = sp >= start + kRedZone ? sp - kRedZone : start;
    // When the stack is too large, the end near the stack pointer is kept, as the most recent
    // frames are there.
    g_stack.end = end - g_stack.start > kMaxStackCopy ? g_stack.start + kMaxStackCopy : end;
    g_haveStack = true;
    g_stackExact = true;
  } else if (!g_stackExact && perms[0] == 'r' && start > sp && start - sp <= kGuardReach &&
             (!g_haveStack || start < g_stack.start)) {
    // A thread that ran out of stack has its stack pointer in the guard below the stack: the nearest
    // mapping above it is what the thread used last.
    g_stack.start = start;
    g_stack.end = end - start > kMaxStackCopy ? start + kMaxStackCopy : end;
    g_haveStack = true;
  }
  // Only now are mappings without a file dropped, because a stack is usually one of them and had
  // to be seen above.
  if (path[0] != '/' || inode == 0 || startsWith(path, "/dev/") || startsWith(path, "/memfd:")) return;

  if (g_moduleCount > 0) {
    Module& last = g_modules[g_moduleCount - 1];
    // Mappings of one file normally follow each other, so comparing with the last module is
    // enough. The comparison stops where the stored path was cut, or a long path would not match
    // itself.
    if (last.inode == inode && std::strncmp(last.path, path, kMaxPath - 1) == 0) {
      if (end > last.end) last.end = end;
      // Readable and writable parts hold the module's variables. Anonymous pages behind them have
      // no path and were filtered out above.
      if (perms[0] == 'r' && perms[1] == 'w' && g_dataSegCount < kMaxDataSegs) {
        g_dataSegs[g_dataSegCount].start = start;
        g_dataSegs[g_dataSegCount].end = end;
        g_dataSegs[g_dataSegCount].rva = static_cast<DWORD>(g_moduleCount - 1);  // owner, until laid out
        ++g_dataSegCount;
      }
      return;
    }
  }
  // A module starts at the mapping of file offset 0, so that its base is where the file's own
  // header lies. A file mapped only from somewhere in its middle is not listed.
  if (offset != 0 || g_moduleCount == kMaxModules) return;
  Module& m = g_modules[g_moduleCount++];
  m.base = start;
  m.end = end;
  m.inode = inode;
  size_t i = 0;
  for (; path[i] && i < kMaxPath - 1; ++i) m.path[i] = path[i];
  m.path[i] = '\0';
}

// Rebuilds the module, data segment and stack tables from nothing, so results of an earlier dump
// do not leak in.
void scanMappings(unsigned long long sp) {
  g_moduleCount = 0;
  g_dataSegCount = 0;
  g_haveStack = false;
  g_stackExact = false;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  // Without the map the dump is still written, only with no modules and no stack.
  if (fd < 0) return;
  static char chunk[4096];
  static char line[kMaxPath + 128];
  // line and len live across reads, because a line may begin in one chunk and end in the next.
  size_t len = 0;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        line[len] = '\0';
        takeMapping(line, sp);
        len = 0;
      } else if (len < sizeof line - 1) {
        line[len++] = chunk[i];
      }
    }
  }
  if (len) {
    line[len] = '\0';
    takeMapping(line, sp);
  }
  ::close(fd);
}

// Results are in the order EAX, EBX, ECX, EDX. Subleaf 0 is passed in ECX, and other processors
// get zeros.
void cpuid(unsigned leaf, unsigned regs[4]) {
#if defined(__x86_64__)
  __asm__ volatile("cpuid" : "=a"(regs[0]), "=b"(regs[1]), "=c"(regs[2]), "=d"(regs[3]) : "a"(leaf), "c"(0));
#else
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}

BOOL ask(PMINIDUMP_CALLBACK_INFORMATION cb, ULONG type) {
  // With no callback the answer is yes, and the flags the caller put in g_cbOut stand as they are.
  // A callback starts from the same flags and can clear some.
  if (!cb || !cb->CallbackRoutine) return TRUE;
  g_cbIn.ProcessId = static_cast<ULONG>(::getpid());
  g_cbIn.ProcessHandle = GetCurrentProcess();
  g_cbIn.CallbackType = type;
  return cb->CallbackRoutine(cb->CallbackParam, &g_cbIn, &g_cbOut);
}

}  // namespace

namespace ovl::dump {

// Later calls return at once. Calling this during normal operation spares the crash path the
// system queries; MiniDumpWriteDump calls it anyway in case nobody did.
void prepare() {
  if (g_prep.done.load()) return;
#if defined(__x86_64__)
  g_prep.arch = kArchAmd64;
#endif
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  g_prep.cpus = n > 0 ? static_cast<DWORD>(n) : 0;
  struct utsname u{};
  if (::uname(&u) == 0) {
    // A release such as 5.15.0-91 gives 5, 15 and 0, with parsing stopped at the dash. A missing
    // number reads as 0.
    const char* p = u.release;
    g_prep.major = static_cast<DWORD>(parseDec(p));
    if (*p == '.') ++p;
    g_prep.minor = static_cast<DWORD>(parseDec(p));
    if (*p == '.') ++p;
    g_prep.build = static_cast<DWORD>(parseDec(p));
    // "sysname release version machine", cut to the buffer.
    const char* parts[] = {u.sysname, u.release, u.version, u.machine};
    size_t o = 0;
    for (size_t i = 0; i < 4; ++i) {
      if (i && o + 1 < sizeof g_prep.csd) g_prep.csd[o++] = ' ';
      for (const char* c = parts[i]; *c && o + 1 < sizeof g_prep.csd; ++c) g_prep.csd[o++] = *c;
    }
    g_prep.csd[o] = '\0';
  }
  unsigned r[4];
  cpuid(0, r);
  // cpuid leaf 0 returns the vendor text in the order EBX, EDX, ECX, hence indexes 1, 3, 2.
  g_prep.vendor[0] = r[1];
  g_prep.vendor[1] = r[3];
  g_prep.vendor[2] = r[2];
  cpuid(1, r);
  g_prep.versionInfo = r[0];
  g_prep.featureInfo = r[3];
  // Set last, so that the flag is seen only after the fields are filled.
  g_prep.done.store(true);
}

namespace detail {

// Converts the registers saved for a signal handler. On other processors the context stays all
// zero, flags included.
void contextFromUcontext(const ucontext_t* uc, CONTEXT* c) {
  std::memset(c, 0, sizeof *c);
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  c->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
  c->Rax = static_cast<DWORD64>(g[REG_RAX]);
  c->Rcx = static_cast<DWORD64>(g[REG_RCX]);
  c->Rdx = static_cast<DWORD64>(g[REG_RDX]);
  c->Rbx = static_cast<DWORD64>(g[REG_RBX]);
  c->Rsp = static_cast<DWORD64>(g[REG_RSP]);
  c->Rbp = static_cast<DWORD64>(g[REG_RBP]);
  c->Rsi = static_cast<DWORD64>(g[REG_RSI]);
  c->Rdi = static_cast<DWORD64>(g[REG_RDI]);
  c->R8 = static_cast<DWORD64>(g[REG_R8]);
  c->R9 = static_cast<DWORD64>(g[REG_R9]);
  c->R10 = static_cast<DWORD64>(g[REG_R10]);
  c->R11 = static_cast<DWORD64>(g[REG_R11]);
  c->R12 = static_cast<DWORD64>(g[REG_R12]);
  c->R13 = static_cast<DWORD64>(g[REG_R13]);
  c->R14 = static_cast<DWORD64>(g[REG_R14]);
  c->R15 = static_cast<DWORD64>(g[REG_R15]);
  c->Rip = static_cast<DWORD64>(g[REG_RIP]);
  c->EFlags = static_cast<DWORD>(g[REG_EFL]);
  // Four 16-bit selectors share this one register slot: 0x002B000000000033 holds CS 0x33 in the
  // lowest part and SS 0x2B in the highest.
  unsigned long long csgsfs = static_cast<unsigned long long>(g[REG_CSGSFS]);
  c->SegCs = static_cast<WORD>(csgsfs & 0xFFFF);
  c->SegGs = static_cast<WORD>((csgsfs >> 16) & 0xFFFF);
  c->SegFs = static_cast<WORD>((csgsfs >> 32) & 0xFFFF);
  c->SegSs = static_cast<WORD>((csgsfs >> 48) & 0xFFFF);
  // The floating-point state may be absent; the flag is then left unset so that a reader does not
  // take the zeros for real values.
  if (uc->uc_mcontext.fpregs) {
    static_assert(sizeof(*uc->uc_mcontext.fpregs) == 512, "the FXSAVE area");
    std::memcpy(c->FltSave, uc->uc_mcontext.fpregs, 512);
    c->MxCsr = uc->uc_mcontext.fpregs->mxcsr;
    c->ContextFlags |= CONTEXT_FLOATING_POINT;
  }
#endif
}

}  // namespace detail
}  // namespace ovl::dump

BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
                       PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION CallbackParam) {
  // Only the calling process can be dumped, since the memory is read from its own address space,
  // and extra user streams are not supported.
  if (hProcess != GetCurrentProcess() || ProcessId != GetCurrentProcessId() || UserStreamParam) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  int fd = ovl::dump::handleToFd(hFile);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  bool expected = false;
  // From here on the function must not return before g_busy is cleared near the end, or later
  // dumps would be refused for good.
  if (!g_busy.compare_exchange_strong(expected, true)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ovl::dump::prepare();

  const CONTEXT* ctx = nullptr;
  const EXCEPTION_RECORD* rec = nullptr;
  DWORD threadId = static_cast<DWORD>(::syscall(SYS_gettid));
  if (ExceptionParam && ExceptionParam->ExceptionPointers) {
    ctx = ExceptionParam->ExceptionPointers->ContextRecord;
    rec = ExceptionParam->ExceptionPointers->ExceptionRecord;
    // A thread id of 0 means none was given, and the calling thread's id stays in use.
    if (ExceptionParam->ThreadId) threadId = ExceptionParam->ThreadId;
  }
  if (!ctx) {
    // Without exception data the dump shows the caller's own registers at this point.
    RtlCaptureContext(&g_ownContext);
    ctx = &g_ownContext;
  }

  scanMappings(ctx->Rsp);

  // What goes in: asked of the callback, thread first, then each module.
  bool keepThread = true, keepStack = g_haveStack, keepContext = true;
  std::memset(&g_cbIn, 0, sizeof g_cbIn);
  g_cbIn.IncludeThread.ThreadId = threadId;
  if (!ask(CallbackParam, IncludeThreadCallback)) keepThread = false;
  if (keepThread) {
    std::memset(&g_cbIn, 0, sizeof g_cbIn);
    g_cbIn.Thread.ThreadId = threadId;
    g_cbIn.Thread.Context = *ctx;
    g_cbIn.Thread.SizeOfContext = sizeof(CONTEXT);
    // The stack grows downward, so its base is the high address and its end the low one.
    g_cbIn.Thread.StackBase = g_haveStack ? g_stack.end : 0;
    g_cbIn.Thread.StackEnd = g_haveStack ? g_stack.start : 0;
    // Offers everything that is available. The stack flag is left out when no stack was found, and
    // keepStack below ignores a callback that sets it regardless.
    g_cbOut.ThreadWriteFlags = ThreadWriteThread | ThreadWriteContext | (g_haveStack ? static_cast<ULONG>(ThreadWriteStack) : 0u);
    if (!ask(CallbackParam, ThreadCallback) || !(g_cbOut.ThreadWriteFlags & ThreadWriteThread)) keepThread = false;
    keepStack = keepStack && (g_cbOut.ThreadWriteFlags & ThreadWriteStack);
    keepContext = g_cbOut.ThreadWriteFlags & ThreadWriteContext;
  }
  size_t modulesKept = 0;
  for (size_t i = 0; i < g_moduleCount; ++i) {
    Module& m = g_modules[i];
    // Cleared first because every early continue below means the module is left out.
    g_keepModule[i] = false;
    g_keepDataSeg[i] = false;
    std::memset(&g_cbIn, 0, sizeof g_cbIn);
    g_cbIn.IncludeModule.BaseOfImage = m.base;
    if (!ask(CallbackParam, IncludeModuleCallback)) continue;
    std::memset(&g_cbIn, 0, sizeof g_cbIn);
    // g_wpath is used again for the next module and by putString, so the path holds only for the
    // duration of the callback.
    widen(m.path, g_wpath, kMaxPath);
    g_cbIn.Module.FullPath = g_wpath;
    g_cbIn.Module.BaseOfImage = m.base;
    g_cbIn.Module.SizeOfImage = static_cast<ULONG>(m.end - m.base);
    g_cbOut.ModuleWriteFlags = ModuleWriteModule | ModuleWriteMiscRecord | ModuleWriteCvRecord |
                               ((DumpType & MiniDumpWithDataSegs) ? static_cast<ULONG>(ModuleWriteDataSeg) : 0u);
    if (!ask(CallbackParam, ModuleCallback) || !(g_cbOut.ModuleWriteFlags & ModuleWriteModule)) continue;
    g_keepModule[i] = true;
    // The callback can decline data segments but cannot add them when DumpType did not ask for
    // them.
    g_keepDataSeg[i] = (DumpType & MiniDumpWithDataSegs) && (g_cbOut.ModuleWriteFlags & ModuleWriteDataSeg);
    ++modulesKept;
  }

  // Layout.
  const bool haveException = rec != nullptr;
  // System information, threads, modules and memory are present in every dump. With an exception
  // there are five entries, so the first record starts at 32 + 5 * 12 = 92.
  const DWORD streams = 4 + (haveException ? 1 : 0);
  DWORD off = kHeaderSize + streams * kDirEntrySize;
  const DWORD sysInfoRva = off;
  off += kSystemInfoSize;
  const DWORD csdRva = off;
  off += stringSize(g_prep.csd);
  const DWORD contextRva = off;
  // The space is reserved even if the callback declines the context; zeros are written there, and
  // the offset stays valid for both records that point to it.
  off += sizeof(CONTEXT);
  const DWORD exceptionRva = off;
  if (haveException) off += kExceptionStreamSize;
  const DWORD threadListRva = off;
  off += 4 + (keepThread ? kThreadSize : 0);
  const DWORD moduleListRva = off;
  off += 4 + static_cast<DWORD>(modulesKept) * kModuleSize;
  for (size_t i = 0; i < g_moduleCount; ++i) {
    if (!g_keepModule[i]) continue;
    g_modules[i].nameRva = off;
    off += stringSize(g_modules[i].path);
  }
  unsigned long long dataTotal = 0;
  DWORD ranges = (keepThread && keepStack) ? 1 : 0;
  for (size_t i = 0; i < g_dataSegCount; ++i) {
    Range& r = g_dataSegs[i];
    if (!g_keepDataSeg[r.rva]) continue;
    // The segment that crosses the limit is shortened and later ones become empty. Of three 3 MiB
    // segments, the first is whole, the second keeps 1 MiB and the third nothing.
    if (dataTotal + (r.end - r.start) > kMaxDataSegCopy) r.end = r.start + (kMaxDataSegCopy - dataTotal);
    dataTotal += r.end - r.start;
    // Empty ranges get no descriptor. The two loops that write descriptors and memory use the same
    // test, which keeps this count true.
    if (r.end > r.start) ++ranges;
  }
  const DWORD memoryListRva = off;
  off += 4 + ranges * kMemoryDescSize;
  if (keepThread && keepStack) {
    g_stack.rva = off;
    off += static_cast<DWORD>(g_stack.end - g_stack.start);
  }

  // g_out outlives a dump, so a failure or leftover count from an earlier one must be cleared.
  g_out.fd = fd;
  g_out.failed = false;
  g_out.offset = 0;
  g_out.used = 0;

  // Header and directory.
  g_out.u32(kSignature);
  g_out.u32(kVersion);
  g_out.u32(streams);
  g_out.u32(kHeaderSize);
  g_out.u32(0);
  g_out.u32(static_cast<DWORD>(::time(nullptr)));
  g_out.u64(DumpType);
  g_out.u32(SystemInfoStream);
  g_out.u32(kSystemInfoSize);
  g_out.u32(sysInfoRva);
  if (haveException) {
    g_out.u32(ExceptionStream);
    g_out.u32(kExceptionStreamSize);
    g_out.u32(exceptionRva);
  }
  g_out.u32(ThreadListStream);
  g_out.u32(moduleListRva - threadListRva);
  g_out.u32(threadListRva);
  g_out.u32(ModuleListStream);
  // The module names lie between the two lists, so this size covers them too.
  g_out.u32(memoryListRva - moduleListRva);
  g_out.u32(moduleListRva);
  g_out.u32(MemoryListStream);
  g_out.u32(4 + ranges * kMemoryDescSize);
  g_out.u32(memoryListRva);

  // System information.
  g_out.u16(g_prep.arch);
  g_out.u16(static_cast<WORD>((g_prep.versionInfo >> 8) & 0xF));   // family
  // Model in the high byte, stepping in the low one: 0x906EA gives family 6 and 0x0E0A here.
  g_out.u16(static_cast<WORD>(((g_prep.versionInfo >> 4) & 0xF) << 8 | (g_prep.versionInfo & 0xF)));
  // The field is one byte wide, so larger counts are held at 255 instead of wrapping round.
  BYTE cpus = static_cast<BYTE>(g_prep.cpus > 255 ? 255 : g_prep.cpus);
  g_out.put(&cpus, 1);
  BYTE productType = 1;  // workstation
  g_out.put(&productType, 1);
  g_out.u32(g_prep.major);
  g_out.u32(g_prep.minor);
  g_out.u32(g_prep.build);
  g_out.u32(kPlatformLinux);
  g_out.u32(csdRva);
  g_out.u16(0);
  g_out.u16(0);
  g_out.u32(g_prep.vendor[0]);
  g_out.u32(g_prep.vendor[1]);
  g_out.u32(g_prep.vendor[2]);
  g_out.u32(g_prep.versionInfo);
  g_out.u32(g_prep.featureInfo);
  g_out.u32(0);
  putString(g_prep.csd);

  // The context, shared by the exception stream and the thread.
  if (keepContext) g_out.put(ctx, sizeof(CONTEXT));
  else g_out.zeros(sizeof(CONTEXT));

  if (haveException) {
    g_out.u32(threadId);
    g_out.u32(0);
    g_out.u32(rec->ExceptionCode);
    g_out.u32(rec->ExceptionFlags);
    g_out.u64(reinterpret_cast<ULONGLONG>(rec->ExceptionRecord));
    g_out.u64(reinterpret_cast<ULONGLONG>(rec->ExceptionAddress));
    // Limits the count to the array's size, so a bad record cannot cause a read past its end. All
    // slots are written regardless, because the record has a fixed size.
    DWORD params = rec->NumberParameters > EXCEPTION_MAXIMUM_PARAMETERS ? EXCEPTION_MAXIMUM_PARAMETERS
                                                                          : rec->NumberParameters;
    g_out.u32(params);
    g_out.u32(0);
    for (DWORD i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
      g_out.u64(i < params ? static_cast<ULONGLONG>(rec->ExceptionInformation[i]) : 0);
    g_out.u32(sizeof(CONTEXT));
    g_out.u32(contextRva);
  }

  // Thread list.
  g_out.u32(keepThread ? 1 : 0);
  if (keepThread) {
    g_out.u32(threadId);
    g_out.u32(0);  // suspend count
    g_out.u32(0);  // priority class
    g_out.u32(0);  // priority
    g_out.u64(0);  // TEB
    g_out.u64(keepStack ? g_stack.start : 0);
    g_out.u32(keepStack ? static_cast<DWORD>(g_stack.end - g_stack.start) : 0);
    g_out.u32(keepStack ? g_stack.rva : 0);
    g_out.u32(sizeof(CONTEXT));
    g_out.u32(contextRva);
  }

  // Module list and names.
  g_out.u32(static_cast<DWORD>(modulesKept));
  for (size_t i = 0; i < g_moduleCount; ++i) {
    if (!g_keepModule[i]) continue;
    const Module& m = g_modules[i];
    g_out.u64(m.base);
    g_out.u32(static_cast<DWORD>(m.end - m.base));
    g_out.u32(0);  // checksum
    g_out.u32(0);  // time stamp
    g_out.u32(m.nameRva);
    // This and the three fields after it add 84 zero bytes to the 24 above, making up the 108 of a
    // module record.
    g_out.zeros(52);  // VS_FIXEDFILEINFO
    g_out.zeros(8);   // CodeView record
    g_out.zeros(8);   // misc record
    g_out.zeros(16);  // reserved
  }
  for (size_t i = 0; i < g_moduleCount; ++i)
    if (g_keepModule[i]) putString(g_modules[i].path);

  // Memory list, then the memory itself.
  g_out.u32(ranges);
  // Segment memory begins where the layout ended, right after the stack copy if there is one.
  DWORD dataRva = off;
  if (keepThread && keepStack) {
    g_out.u64(g_stack.start);
    g_out.u32(static_cast<DWORD>(g_stack.end - g_stack.start));
    g_out.u32(g_stack.rva);
  }
  for (size_t i = 0; i < g_dataSegCount; ++i) {
    const Range& r = g_dataSegs[i];
    if (!g_keepDataSeg[r.rva] || r.end <= r.start) continue;
    g_out.u64(r.start);
    g_out.u32(static_cast<DWORD>(r.end - r.start));
    g_out.u32(dataRva);
    dataRva += static_cast<DWORD>(r.end - r.start);
  }
  // Memory must follow in the order of the descriptors above, as their offsets were counted that
  // way.
  if (keepThread && keepStack) g_out.memory(g_stack.start, g_stack.end - g_stack.start);
  for (size_t i = 0; i < g_dataSegCount; ++i) {
    const Range& r = g_dataSegs[i];
    if (g_keepDataSeg[r.rva] && r.end > r.start) g_out.memory(r.start, r.end - r.start);
  }
  // Needed above all when no memory was copied, since the last records are then still in the
  // buffer.
  g_out.flush();
  bool ok = !g_out.failed;
  // Released only after the result is read, because the next dump resets g_out. After a failure
  // the partly written file is left to the caller.
  g_busy.store(false);
  if (!ok) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
