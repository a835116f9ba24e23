// The harness on Windows: programs started with CreateProcess, a fresh OVL_ROOT per case, and the
// product's registry keys removed before and after each case, so that no case sees another's.
#include "tests/harness/ovltest.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef OVL_BIN_DIR
#error "OVL_BIN_DIR must be defined"
#endif

namespace ovltest {

namespace {

// The programs' folder as this process finds it: its own, since a Windows program runs where it is
// installed (the build's path is a Unix path).
std::string ownFolder() {
  // GetModuleFileNameA returns the length written, 0 on failure. An empty path has no separator,
  // so the result is then "." and not an empty folder name.
  char buf[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  std::string p(buf, n);
  const auto slash = p.find_last_of("/\\");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// _putenv_s changes both the C runtime's table and the process environment, so std::getenv here
// and the block that spawn copies both see the value.
void setEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

// The constructor of this namespace-scope object starts Winsock before main, which listenLoopback
// relies on: without it socket() fails.
struct WinsockUp {
  WinsockUp() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
} winsockUp;

// The keys of the product and its peers, in both roots.
void removeProductKeys() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    for (const char* key : {"SOFTWARE\\Hollicore", "SOFTWARE\\Tavrin"}) RegDeleteTreeA(root, key);
}

// Quotes one argument so that the child's C runtime splits the command line back into the same
// text. Backslashes are held back in a count, since their meaning depends on whether a quote
// follows. An empty argument becomes "" and so keeps its place.
std::string quoteArg(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Before a quote n backslashes become 2n+1: a\"b has n = 1 and gets three, read back as one
    // backslash and a literal quote.
    if (c == '"') out.append(2 * slashes + 1, '\\');
    else out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(2 * slashes, '\\');
  return out + "\"";
}

std::string tempPath(const char* tag) {
  static int counter = 0;
  char dir[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, dir);
  return std::string(dir) + "ovltest-" + std::to_string(GetCurrentProcessId()) + "-" + tag + "-" +
         std::to_string(++counter);
}

// The TRUE lets a child inherit the handle. Read and write sharing lets out() and err() open a
// file the child still writes; delete is not shared, so the file cannot be removed until the child
// is gone.
HANDLE inheritable(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Returns the process handle, which the caller must close, or nullptr when the program could not
// be started. An empty inPath leaves the child without a standard input.
HANDLE spawn(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& inPath, const std::string& outPath,
             const std::string& errPath) {
  std::string line = quoteArg(program);
  for (const auto& a : args) line += " " + quoteArg(a);
  // The child's environment: this one's with env on top.
  std::map<std::string, std::string> all;
  if (char* block = GetEnvironmentStringsA()) {
    for (char* p = block; *p; p += std::strlen(p) + 1) {
      const std::string kv = p;
      // The search starts at 1 because Windows keeps entries whose names begin with '=':
      // "=C:=C:\dir" splits at index 3 into "=C:" and "C:\dir".
      const auto eq = kv.find('=', 1);
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsA(block);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::string block;
  // Each entry ends in a NUL and one more ends the block: A=1, NUL, B=2, NUL, NUL.
  for (const auto& [k, v] : all) block += k + "=" + v + '\0';
  block += '\0';
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inPath.empty() ? INVALID_HANDLE_VALUE : inheritable(inPath, false);
  si.hStdOutput = inheritable(outPath, true);
  si.hStdError = inheritable(errPath, true);
  PROCESS_INFORMATION pi{};
  std::vector<char> cmd(line.begin(), line.end());
  cmd.push_back('\0');
  const BOOL ok = CreateProcessA(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                 block.data(), nullptr, &si, &pi);
  // The child has its own copies by now; these are closed whether or not it started.
  for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// True means finished, with status filled in; false means still running, with status untouched. A
// null handle counts as finished with -1, so a failed spawn needs no special case in run. The
// handle stays open for the caller.
bool reap(HANDLE process, int& status, std::chrono::milliseconds timeout) {
  if (!process) {
    status = -1;
    return true;
  }
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  status = static_cast<int>(code);
  return true;
}

}  // namespace

std::string binDir() { return ownFolder(); }
std::string bin(const std::string& program) {
  // The size test comes first because size() - 4 would wrap on a shorter name and make compare
  // throw.
  return binDir() + "\\" + program + (program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0 ? "" : ".exe");
}

// The port is left 0 for bind, so the system picks one and getsockname reports it. On failure the
// result is -1 and port is unchanged.
int listenLoopback(int backlog, std::uint16_t& port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    return -1;
  }
  port = ntohs(a.sin_port);
  return static_cast<int>(s);
}

int exitStatusOf(int code) { return code; }

// The port is only free at this moment: nothing holds it once the socket is closed. 0 means none
// was found.
int freePort() {
  std::uint16_t port = 0;
  const int s = listenLoopback(1, port);
  if (s < 0) return 0;
  closesocket(static_cast<SOCKET>(s));
  return port;
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& input,
              std::chrono::milliseconds timeout, const std::map<std::string, std::string>& env) {
  RunResult r;
  const std::string inPath = tempPath("in"), outPath = tempPath("out"), errPath = tempPath("err");
  writeFile(inPath, input);
  HANDLE p = spawn(program, args, env, inPath, outPath, errPath);
  if (!reap(p, r.status, timeout)) {
    // TerminateProcess returns before the process is gone, so the wait lets its files close before
    // they are read and deleted.
    TerminateProcess(p, 1);
    WaitForSingleObject(p, 5000);
    r.status = -1;
  }
  if (p) CloseHandle(p);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  for (const auto& f : {inPath, outPath, errPath}) DeleteFileA(f.c_str());
  return r;
}

// pid_ holds the process handle, which a Windows program is told by.
Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env)
    : outPath_(tempPath("pout")), errPath_(tempPath("perr")) {
  // A failed spawn gives 0 here, which is why the other methods test pid_ > 0 before using the
  // handle.
  pid_ = static_cast<int>(reinterpret_cast<intptr_t>(spawn(program, args, env, "", outPath_, errPath_)));
}

Process::~Process() {
  stop(std::chrono::seconds(5));
  if (pid_ > 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(pid_)));
  DeleteFileA(outPath_.c_str());
  DeleteFileA(errPath_.c_str());
}

bool Process::running() {
  if (reaped_ || pid_ <= 0) return false;
  int st = 0;
  // A zero timeout only polls. The first poll that finds the process ended stores its status, and
  // later calls answer from reaped_.
  if (reap(reinterpret_cast<HANDLE>(static_cast<intptr_t>(pid_)), st, std::chrono::milliseconds(0))) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

// Windows has no signals to send: every signal ends the process.
bool Process::signal(int) {
  return running() && TerminateProcess(reinterpret_cast<HANDLE>(static_cast<intptr_t>(pid_)), 1);
}

// -1 also stands for a timeout and for a program that never started.
int Process::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  if (pid_ > 0 && reap(reinterpret_cast<HANDLE>(static_cast<intptr_t>(pid_)), status_, timeout)) {
    reaped_ = true;
    return status_;
  }
  return -1;
}

// A process that already ended keeps its own exit code; one ended here gets 1. The grace limits
// the wait after the kill, it is no time for leaving voluntarily.
int Process::stop(std::chrono::milliseconds grace) {
  if (reaped_ || pid_ <= 0) return status_;
  if (wait(std::chrono::milliseconds(0)) != -1) return status_;
  TerminateProcess(reinterpret_cast<HANDLE>(static_cast<intptr_t>(pid_)), 1);
  wait(grace);
  return status_;
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

void RootTest::SetUp() {
  // A death test's statement runs in a new process that sets the case up again: it takes the root
  // (and the registry) of the case that started it.
  if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
    char inherited[MAX_PATH] = {};
    if (GetEnvironmentVariableA("OVL_ROOT", inherited, MAX_PATH) > 0) {
      root_ = inherited;
      inDeathTest_ = true;
      return;
    }
  }
  char dir[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, dir);
  static int counter = 0;
  root_ = std::string(dir) + "ovlroot-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
  // Forward slashes, which every call takes, so that a path can stand in a case's pattern as it does
  // on Linux.
  for (char& c : root_)
    if (c == '\\') c = '/';
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  // create_directories is true only when it made something new, so this also fails if the old root
  // could not be removed.
  ASSERT_TRUE(std::filesystem::create_directories(root_ + "/home/AppData"));
  std::filesystem::create_directories(root_ + "/tmp");
  setEnv("OVL_ROOT", root_);
  setEnv("APPDATA", root_ + "/home/AppData");
  removeProductKeys();
}

void RootTest::TearDown() {
  if (root_.empty() || inDeathTest_) return;
  removeProductKeys();
  // With OVL_KEEP_ROOT set the folder stays for inspection, but the registry keys are removed all
  // the same.
  if (!std::getenv("OVL_KEEP_ROOT")) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::string RootTest::dataFolder() const { return root_ + "/ProgramData/Tavrin/ZEL/3.0"; }
std::string RootTest::serviceLog() const { return dataFolder() + "/zel_log.txt"; }
std::string RootTest::traceDb() const { return dataFolder() + "/tavrin_zel.db"; }

}  // namespace ovltest
