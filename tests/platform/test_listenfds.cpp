// Sockets handed over by a service manager (LISTEN_FDS from descriptor 3, LISTEN_PID): each case
// runs in a child process, which sets up its descriptors and variables as the manager would, takes
// them and says what it found.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/listenfds.h"
#include "tests/harness/ovltest.h"

namespace {

struct Handed {
  const char* name;
  int type;          // SOCK_STREAM or SOCK_DGRAM
  bool listening;
  int pidOffset;     // LISTEN_PID is the child's pid plus this
  const char* fds;   // LISTEN_FDS
  bool askOtherPath;
  // What the child finds.
  int taken;
  bool found;
};

class HandedSockets : public ovltest::RootTest, public ::testing::WithParamInterface<Handed> {
 protected:
  // In a child: descriptor 3 a Unix socket bound at path, the variables set, then the calls.
  // Returns "taken=N found=0|1 cloexec=0|1 env=0|1" (env: a variable is still set).
  std::string runInChild(const Handed& c, const std::string& path) {
    int pfd[2];
    if (::pipe(pfd) != 0) return "pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pfd[0]);
      int s = ::socket(AF_UNIX, c.type, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
      if (c.listening && ::listen(s, 4) != 0) ::_exit(4);
      if (s != 3 && (::dup2(s, 3) != 3 || ::close(s) != 0)) ::_exit(5);
      ::setenv("LISTEN_PID", std::to_string(::getpid() + c.pidOffset).c_str(), 1);
      ::setenv("LISTEN_FDS", c.fds, 1);
      ::setenv("LISTEN_FDNAMES", "endpoint", 1);
      const int taken = ovl::platform::takeHandedSockets();
      const int fd = ovl::platform::handedListeningSocket(c.askOtherPath ? path + ".other" : path);
      const int flags = ::fcntl(3, F_GETFD);
      const bool env = std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDS") || std::getenv("LISTEN_FDNAMES");
      const std::string out = "taken=" + std::to_string(taken) + " found=" + (fd >= 3 ? "1" : "0") +
                              " cloexec=" + ((flags & FD_CLOEXEC) ? "1" : "0") + " env=" + (env ? "1" : "0");
      if (::write(pfd[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(6);
      ::_exit(0);
    }
    ::close(pfd[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(pfd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(pfd[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "child failed " + std::to_string(st);
    return out;
  }
};

}  // namespace

TEST_P(HandedSockets, TakesOnlyAListeningStreamSocketAtThePathMeantForThisProcess) {
  const Handed& c = GetParam();
  const std::string got = runInChild(c, root() + "/h.sock");
  // Taken sockets are close-on-exec; others are left as they were. The variables go in every case.
  const std::string want = "taken=" + std::to_string(c.taken) + " found=" + (c.found ? "1" : "0") +
                           " cloexec=" + (c.taken ? "1" : "0") + " env=0";
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandedSockets,
    ::testing::Values(Handed{"ListeningAtThePath", SOCK_STREAM, true, 0, "1", false, 1, true},
                      Handed{"MeantForAnotherPid", SOCK_STREAM, true, 1, "1", false, 0, false},
                      Handed{"AskedForAnotherPath", SOCK_STREAM, true, 0, "1", true, 1, false},
                      Handed{"BoundButNotListening", SOCK_STREAM, false, 0, "1", false, 1, false},
                      Handed{"Datagram", SOCK_DGRAM, false, 0, "1", false, 1, false},
                      Handed{"CountNotANumber", SOCK_STREAM, true, 0, "1x", false, 0, false},
                      Handed{"CountZero", SOCK_STREAM, true, 0, "0", false, 0, false}),
    [](const ::testing::TestParamInfo<Handed>& info) { return std::string(info.param.name); });
