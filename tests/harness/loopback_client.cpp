#include "tests/harness/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

namespace ovltest {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

LoopbackClient::LoopbackClient(int port, std::chrono::milliseconds receiveTimeout) : timeout_(receiveTimeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a = loopback(port);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

LoopbackClient::~LoopbackClient() { close(); }

bool LoopbackClient::send(const std::string& data) {
  if (fd_ < 0) return false;
  for (std::size_t sent = 0; sent < data.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool LoopbackClient::readable(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already past must become 0, since poll takes a negative timeout as waiting
    // forever.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool LoopbackClient::readSome(std::string& out, std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || !readable(deadline)) return false;
  char buf[4096];
  ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
  if (got <= 0) return false;
  out.append(buf, static_cast<std::size_t>(got));
  return true;
}

std::string LoopbackClient::receive(std::size_t n) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  // One read takes up to 4096 bytes, so the result can be longer than n: with n = 10 and 50 bytes
  // waiting, it returns 50.
  while (out.size() < n && readSome(out, deadline)) {
  }
  return out;
}

std::string LoopbackClient::receiveUntil(const std::string& marker) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (out.find(marker) == std::string::npos && readSome(out, deadline)) {
  }
  return out;
}

bool LoopbackClient::closedByPeer() {
  if (fd_ < 0) return false;
  if (!readable(std::chrono::steady_clock::now() + timeout_)) return false;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, 0);
  // A byte of data means the peer is still there, and that byte is consumed.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void LoopbackClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 a second close, such as the destructor's, does nothing, and send and the reads return
  // false.
  fd_ = -1;
}

int blockPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {
// What the child of ConnectionsAs reports, one byte each.
constexpr char kConnected = 'o', kConnectFailed = 'f', kAllTried = 'r', kClosed = 'c', kNoUser = 'x';

// The child's whole life: system calls only, as after a fork of a threaded process.
[[noreturn]] void holdConnections(unsigned uid, const sockaddr_in& to, std::vector<pollfd>& fds, const std::string& text,
                                  int reports, int control) {
  // Nothing of the parent's stays open here: not its sockets, not the pipes of its other children.
  reports = ::fcntl(reports, F_DUPFD, 100);
  control = ::fcntl(control, F_DUPFD, 100);
  if (reports < 0 || control < 0 || ::dup2(reports, 3) < 0 || ::dup2(control, 4) < 0) ::_exit(4);
  reports = 3;
  control = 4;
  if (::close_range(5, ~0u, 0) != 0)
    for (int fd = 5; fd < 65536; ++fd) ::close(fd);
  auto report = [reports](char c) { [[maybe_unused]] auto n = ::write(reports, &c, 1); };
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
    report(kNoUser);
    ::_exit(2);
  }
  const std::size_t count = fds.size() - 1;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      for (std::size_t sent = 0; sent < text.size();) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      fds[i] = {fd, POLLIN, 0};
      report(kConnected);
    } else {
      if (fd >= 0) ::close(fd);
      fds[i] = {-1, 0, 0};
      report(kConnectFailed);
    }
  }
  report(kAllTried);
  fds[count] = {control, POLLIN, 0};
  char buf[4096];
  while (true) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(3);
    }
    if (fds[count].revents) ::_exit(0);
    for (std::size_t i = 0; i < count; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;  // a reply is no end
      ::close(fds[i].fd);
      fds[i].fd = -1;
      report(kClosed);
    }
  }
}
}  // namespace

ConnectionsAs::ConnectionsAs(unsigned uid, int port, int count, const std::string& text) {
  int reports[2], control[2];
  if (::pipe2(reports, O_CLOEXEC) != 0) return;
  if (::pipe2(control, O_CLOEXEC) != 0) {
    ::close(reports[0]);
    ::close(reports[1]);
    return;
  }
  // Everything the child touches is made before the fork.
  std::vector<pollfd> fds(static_cast<std::size_t>(count > 0 ? count : 0) + 1);
  const sockaddr_in to = loopback(port);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(reports[0]);
    ::close(control[1]);
    holdConnections(uid, to, fds, text, reports[1], control[0]);
  }
  ::close(reports[1]);
  ::close(control[0]);
  reports_ = reports[0];
  control_ = control[1];
  if (pid_ < 0) failed_ = true;
}

ConnectionsAs::~ConnectionsAs() {
  if (control_ >= 0) ::close(control_);
  if (pid_ > 0) {
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (reports_ >= 0) ::close(reports_);
}

void ConnectionsAs::readReports(int timeoutMs) {
  for (int wait = timeoutMs; reports_ >= 0; wait = 0) {
    pollfd p{reports_, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(reports_, buf, sizeof buf);
    if (n <= 0) {
      ::close(reports_);
      reports_ = -1;
      if (!tried_) failed_ = true;
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      switch (buf[i]) {
        case kConnected: ++connected_; break;
        case kAllTried: tried_ = true; break;
        case kClosed: ++closed_; break;
        case kNoUser: failed_ = true; break;
        default: break;
      }
    }
  }
}

int ConnectionsAs::waitConnected(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!tried_ && !failed_ && std::chrono::steady_clock::now() < until) readReports(100);
  return tried_ ? connected_ : -1;
}

int ConnectionsAs::closedByPeer() {
  readReports(0);
  return closed_;
}

bool ConnectionsAs::waitClosedByPeer(int n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (closed_ < n && !failed_ && reports_ >= 0 && std::chrono::steady_clock::now() < until) readReports(100);
  return closed_ >= n;
}

}  // namespace ovltest
