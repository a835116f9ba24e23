// ovl_socket_launcher PATH PROGRAM [ARGS...]
//
// What a service manager's socket unit does, for the tests: listens on the Unix socket PATH (mode
// 0666) and, whenever a connection waits there and PROGRAM is not running, starts PROGRAM with the
// socket handed over (descriptor 3, LISTEN_FDS=1, LISTEN_PID its pid). Prints "started PID" and
// "exited STATUS" (128+N for a signal) for each run. SIGTERM or SIGINT ends it, after it has sent
// SIGTERM to a PROGRAM that runs and waited for it; the socket's name is removed then.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

int statusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1; }

pid_t start(int fd, char** argv) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (fd == 3) {
    ::fcntl(3, F_SETFD, 0);
  } else if (::dup2(fd, 3) != 3) {
    ::_exit(126);
  }
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &dfl, nullptr);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::execv(argv[0], argv);
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ovl_socket_launcher PATH PROGRAM [ARGS...]\n");
    return 2;
  }
  const std::string path = argv[1];
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 2;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
      ::listen(fd, 128) != 0) {
    std::fprintf(stderr, "ovl_socket_launcher: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = onStop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  pid_t child = -1;
  while (!g_stop) {
    if (child > 0) {
      int st = 0;
      if (::waitpid(child, &st, WNOHANG) == child) {
        std::printf("exited %d\n", statusOf(st));
        child = -1;
      } else {
        ::usleep(20000);
      }
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1 && (p.revents & POLLIN)) {
      child = start(fd, argv + 2);
      if (child < 0) return 1;
      std::printf("started %d\n", static_cast<int>(child));
    }
  }
  if (child > 0) {
    ::kill(child, SIGTERM);
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    std::printf("exited %d\n", statusOf(st));
  }
  ::unlink(path.c_str());
  return 0;
}
