// Shared pieces of the log server tests: a fresh root and service log per case, a recording owner,
// loopback clients.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logserver/Server.h"
#include "service/log/servicelog_test.h"
#include "tests/harness/ovltest.h"

namespace logsrvtest {

class LogTest : public ovltest::RootTest {
 protected:
  void SetUp() override {
    // The fixture points TEMP into the case's root, gone after the case.
    ::setenv("TMPDIR", "/tmp", 0);
    RootTest::SetUp();
    resetServiceLogForTest();
  }
  void TearDown() override {
    resetServiceLogForTest();
    RootTest::TearDown();
  }
  std::string log() const { return ovltest::readFile(serviceLog()); }
  // Entries written at level 4 (their header line starts with "[4]").
  std::size_t errorCount() const {
    std::string l = log();
    return (l.rfind("[4]", 0) == 0 ? 1 : 0) + countIn(l, "\n[4]");
  }
  static std::size_t countIn(const std::string& l, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size())) ++n;
    return n;
  }
  // How often text occurs in the service log.
  std::size_t logCount(const std::string& text) const { return countIn(log(), text); }
};

// Records what the server hands over.
class RecordingOwner : public ZEL::ServerOwner {
 public:
  void pushMsgNode(const std::string& text, int socketNo) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.emplace_back(text, socketNo);
    cond_.notify_all();
  }
  std::vector<std::pair<std::string, int>> items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // Waits until at least n items have arrived.
  bool waitCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> textsOf(int socketNo) const {
    std::vector<std::string> out;
    for (const auto& [text, no] : items())
      if (no == socketNo) out.push_back(text);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::vector<std::pair<std::string, int>> items_;
};

// A blocking loopback client on a plain socket.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads until n bytes have arrived, the peer closes, or 10 s pass.
  std::string receive(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the peer has closed the connection (read returns 0 or a reset) within 10 s.
  bool closedByPeer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A listener on 127.0.0.1:port that forbids address reuse (no SO_REUSEADDR); -1 if it cannot bind.
inline int blockPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A base port whose series base, base+2, ... base+2*(count-1) is free right now.
inline int freeSeries(int count) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = ovltest::freePort();
    if (base + 2 * count > 65535) continue;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      int fd = blockPort(base + 2 * i);
      ok = fd >= 0;
      if (fd >= 0) ::close(fd);
    }
    if (ok) return base;
  }
  return -1;
}

inline ZEL::ServerSettings settingsAt(int base) {
  ZEL::ServerSettings s;
  s.basePort = static_cast<uint16_t>(base);
  return s;
}

}  // namespace logsrvtest
