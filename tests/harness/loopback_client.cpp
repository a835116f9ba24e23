#include "tests/harness/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

}  // namespace ovltest
