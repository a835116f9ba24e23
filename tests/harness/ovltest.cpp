/*
 * Runs programs as child processes with their output caught in scratch files, and gives each test
 * case a root folder of its own. Both run and Process start a child through spawn and collect it
 * through reap, which polls for the exit and turns it into a single number; run blocks until the
 * end, while Process keeps the pid and remembers the status once the child is reaped. Commands
 * meant for another user are rewritten to name copies in a shared folder that is filled on demand.
 * The scratch folder is settled once, so later changes of the environment do not move it.
 */
#include "tests/harness/ovltest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sysinfo/DeviceIdentity.h"

#ifndef OVL_BIN_DIR
#error "OVL_BIN_DIR must be defined"
#endif

namespace ovltest {

std::string binDir() { return OVL_BIN_DIR; }
std::string bin(const std::string& program) { return binDir() + "/" + program; }

namespace {

// The folder of copies, made on first use by this process and removed when it ends (not by a
// forked child that ends first).
class ReachableFolder {
 public:
  ~ReachableFolder() {
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (path_.empty()) {
      char tmpl[] = "/tmp/ovltest-bin-XXXXXX";
      // mkdtemp creates the folder with mode 0700, so the chmod is what lets other users in. path_
      // is set only after both calls succeed, so after a failure the next call tries again.
      if (::mkdtemp(tmpl) == nullptr || ::chmod(tmpl, 0755) != 0)
        throw std::runtime_error("cannot make a folder every user can enter in /tmp");
      path_ = tmpl;
      owner_ = ::getpid();
    }
    return path_;
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::string path_;
  pid_t owner_ = 0;
};
ReachableFolder g_reachable;

}  // namespace

std::string reachableBin(const std::string& program) {
  namespace fs = std::filesystem;
  // path() locks the same non-recursive mutex, so it has to return before the lock below is taken;
  // the other order would deadlock.
  const std::string folder = g_reachable.path();
  const std::string to = folder + "/" + program;
  std::lock_guard<std::mutex> lock(g_reachable.mutex());
  if (!fs::exists(to)) {
    // Besides the program, what the build's programs load from their own folder.
    for (const std::string& name : {program, std::string(kHardwareIdLibrary)}) {
      // A library that came along with an earlier program is kept, and a name the build does not
      // have is skipped rather than reported.
      if (!fs::exists(bin(name)) || fs::exists(folder + "/" + name)) continue;
      fs::copy_file(bin(name), folder + "/" + name);
      fs::permissions(folder + "/" + name, fs::perms(0755));
    }
  }
  return to;
}

std::vector<std::string> asUser(const std::string& user, const std::vector<std::string>& command) {
  // "nobody" gives --reuid=nobody --regid=nogroup, while "1000" gives 1000 for both.
  std::vector<std::string> args = {"--reuid=" + user, "--regid=" + (user == "nobody" ? "nogroup" : user),
                                   "--clear-groups"};
  const std::string prefix = binDir() + "/";
  for (const std::string& a : command) {
    // Only a regular file directly in the build folder counts. With the prefix "/b/bin/", the
    // argument "/b/bin/tool" is replaced by its copy, while "/b/bin/sub/tool" and
    // "--x=/b/bin/tool" pass unchanged.
    const bool ofBuild = a.size() > prefix.size() && a.compare(0, prefix.size(), prefix) == 0 &&
                         a.find('/', prefix.size()) == std::string::npos &&
                         std::filesystem::is_regular_file(a);
    args.push_back(ofBuild ? reachableBin(a.substr(prefix.size())) : a);
  }
  return args;
}

// 256 becomes 0 and -1 becomes 255.
int exitStatusOf(int code) { return code & 0xFF; }

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back. Closing the socket ends
  // the reservation, unlike in listenLoopback, which hands over the open socket.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

int listenLoopback(int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // port is written only on success, and the caller then owns the descriptor.
  port = ntohs(a.sin_port);
  return fd;
}

namespace {

// The harness's own scratch folder, fixed before any case points TEMP/TMPDIR into its root
// (std::filesystem::temp_directory_path follows those variables).
const std::string& scratchDir() {
  static const std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp");
  }();
  return dir;
}
// The comma expression calls scratchDir while globals are initialised, so the value is taken
// before any test body runs.
[[maybe_unused]] const bool kScratchPinned = (scratchDir(), true);

std::string tempPath(const char* tag) {
  static int counter = 0;
  // The pid keeps test processes that run side by side apart, the counter the calls within one
  // process, as in "ovltest-1234-out-2".
  return scratchDir() + "/ovltest-" + std::to_string(::getpid()) + "-" + tag + "-" +
         std::to_string(++counter);
}

// Returns the child's pid to the parent at once. Output goes to files instead of pipes, so a child
// that prints a lot cannot block on a full pipe while the parent merely waits. If execv fails, the
// child leaves with 127 through _exit, which skips the destructors and stream buffers inherited
// from the parent.
int spawn(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, int inFd, const std::string& outPath,
          const std::string& errPath) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: own process group so a stop reaches its children too.
  ::setpgid(0, 0);
  if (inFd >= 0) { ::dup2(inFd, 0); ::close(inFd); }
  else { int nul = ::open("/dev/null", O_RDONLY); ::dup2(nul, 0); ::close(nul); }
  int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(o, 1);
  ::dup2(e, 2);
  ::close(o);
  ::close(e);
  // Set after the fork, so the parent's own environment stays as it was.
  for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A child killed by SIGKILL (9) gives 137, the same number as one that calls exit(137).
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// waitpid with a deadline; returns true when reaped.
bool reap(int pid, int& status, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    // The child is checked before the deadline, so a timeout of 0 still makes one full check;
    // Process::running relies on that. On a timeout status is left untouched.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) { status = decodeStatus(st); return true; }
    // No such child to wait for: reported as reaped with -1, since further polling could not bring
    // a status.
    if (r < 0) { status = -1; return true; }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::vector<std::string> treeOf(const std::string& dir) {
  std::vector<std::string> paths;
  std::error_code ec;
  // With the error code a missing folder gives an empty list, and an error on the way ends the
  // walk with the paths found so far.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    paths.push_back(std::filesystem::relative(it->path(), dir).string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& input, std::chrono::milliseconds timeout,
              const std::map<std::string, std::string>& env) {
  RunResult r;
  std::string inPath = tempPath("in"), outPath = tempPath("out"), errPath = tempPath("err");
  writeFile(inPath, input);
  int inFd = ::open(inPath.c_str(), O_RDONLY);
  int pid = spawn(program, args, env, inFd, outPath, errPath);
  ::close(inFd);
  // The negative pid kills the whole group that spawn set up; the plain pid covers a child that
  // has not yet reached setpgid.
  if (!reap(pid, r.status, timeout)) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(pid, r.status, std::chrono::seconds(5));
    // Overrides the 137 of the kill, so that a timeout reads as -1.
    r.status = -1;
  }
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  std::filesystem::remove(inPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return r;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env)
    : outPath_(tempPath("pout")), errPath_(tempPath("perr")) {
  pid_ = spawn(program, args, env, -1, outPath_, errPath_);
}

Process::~Process() {
  stop(std::chrono::seconds(5));
  std::filesystem::remove(outPath_);
  std::filesystem::remove(errPath_);
}

bool Process::running() {
  if (reaped_) return false;
  int st;
  // The result must be remembered: a reaped pid cannot be waited for again, and the system may
  // give it to another process.
  if (reap(pid_, st, std::chrono::milliseconds(0))) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

// Asking running() first keeps the signal from a pid that was already reaped. Only the process
// itself is signalled, not its group.
bool Process::signal(int sig) { return running() && ::kill(pid_, sig) == 0; }

int Process::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  if (reap(pid_, status_, timeout)) { reaped_ = true; return status_; }
  return -1;
}

int Process::stop(std::chrono::milliseconds grace) {
  // A pid of -1 from a failed fork must not reach kill, where it stands for every process the
  // caller may signal.
  if (reaped_ || pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  // wait gives -1 for a timeout but also for a child whose status was lost; reaped_ tells the two
  // apart, and only the timeout goes on to the harder kill.
  if (wait(grace) != -1 || reaped_) {
    ::kill(-pid_, SIGKILL);  // leftovers of its group
    return status_;
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  wait(std::chrono::seconds(5));
  return status_;
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

void RootTest::SetUp() {
  std::string tmpl = scratchDir() + "/ovlroot-XXXXXX";
  // mkdtemp writes the final name into its argument, hence a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // A failed assertion leaves SetUp here with root_ still empty, which TearDown takes as nothing
  // to remove.
  ASSERT_NE(::mkdtemp(buf.data()), nullptr);
  root_ = buf.data();
  ::setenv("OVL_ROOT", root_.c_str(), 1);
  std::filesystem::create_directories(root_ + "/home/AppData");
  std::filesystem::create_directories(root_ + "/tmp");
  ::setenv("APPDATA", (root_ + "/home/AppData").c_str(), 1);
  ::setenv("TEMP", (root_ + "/tmp").c_str(), 1);
}

void RootTest::TearDown() {
  if (root_.empty()) return;
  // Being set is enough, even to an empty value, to keep the folder for a look afterwards.
  if (!std::getenv("OVL_KEEP_ROOT")) {
    std::error_code ec;
    // A case may have taken away the owner's rights on the root, without which its contents could
    // not be deleted.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
}

std::string RootTest::dataFolder() const { return root_ + "/ProgramData/Tavrin/ZEL/3.0"; }
std::string RootTest::serviceLog() const { return dataFolder() + "/zel_log.txt"; }
std::string RootTest::traceDb() const { return dataFolder() + "/tavrin_zel.db"; }

}  // namespace ovltest
