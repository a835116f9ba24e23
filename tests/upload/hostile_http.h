// A small HTTP server on 127.0.0.1 (a port the kernel picks) that answers as a hostile statistics
// server might: each request is read whole and handed to the case's handler, which writes what it
// likes. Every send and wait of a handler ends when the server is destroyed, or by itself after a
// minute, so no case can hang on it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ovltest {

class HostileHttp {
 public:
  static constexpr auto kLifetime = std::chrono::seconds(60);

  class Conn {
   public:
    std::string method, target, body;

    // Writes all of data; false once the client is gone or the server is stopping.
    bool send(const std::string& data) {
      std::size_t done = 0;
      while (done < data.size()) {
        if (!m_server.waitFor(m_fd, POLLOUT)) return false;
        const ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
        m_server.m_sent.fetch_add(n);
      }
      return true;
    }
    // Sends the same piece until the client closes or the server stops.
    void sendForever(const std::string& piece) {
      std::string many;
      while (many.size() < 256 * 1024) many += piece;
      while (send(many)) {
      }
    }
    // Reads and drops whatever comes until the client closes (true) or the server stops (false).
    bool waitForClose() {
      char buf[4096];
      while (m_server.waitFor(m_fd, POLLIN)) {
        if (::recv(m_fd, buf, sizeof buf, 0) <= 0) {
          m_server.m_closedByClient.fetch_add(1);
          return true;
        }
      }
      return false;
    }
    // A whole reply with its length, and the body unless the request was a HEAD.
    bool reply(int status, const std::string& body, const std::string& headers = "") {
      return send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n" + headers + "\r\n" + (method == "HEAD" ? std::string() : body));
    }
    // The connection ends once the handler returns.
    void close() { m_close = true; }

   private:
    friend class HostileHttp;
    Conn(HostileHttp& server, int fd) : m_server(server), m_fd(fd) {}
    HostileHttp& m_server;
    int m_fd;
    bool m_close = false;
  };
  using Handler = std::function<void(Conn&)>;

  explicit HostileHttp(Handler handler) : m_handler(std::move(handler)), m_end(std::chrono::steady_clock::now() + kLifetime) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("hostile server: no listener");
    m_port = ntohs(a.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
  }
  ~HostileHttp() {
    m_stop.store(true);
    m_acceptor.join();
    for (auto& t : m_connections) t.join();
    ::close(m_listen);
  }
  HostileHttp(const HostileHttp&) = delete;
  HostileHttp& operator=(const HostileHttp&) = delete;

  int port() const { return m_port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // "METHOD target" of every request read so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
  }
  std::size_t requestCount() const { return requests().size(); }
  std::int64_t bytesSent() const { return m_sent.load(); }
  // Connections that a handler's waitForClose saw the client close.
  int closedByClient() const { return m_closedByClient.load(); }

 private:
  bool stopping() const { return m_stop.load() || std::chrono::steady_clock::now() >= m_end; }
  // Until fd is ready for events; false when the server stops first.
  bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    while (!stopping()) {
      const int n = ::poll(&p, 1, 20);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }
  void acceptLoop() {
    while (waitFor(m_listen, POLLIN)) {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) m_connections.emplace_back([this, fd] { serve(fd); });
    }
  }
  // Reads one request into conn; false when the client closed or sent something unreadable.
  bool readRequest(int fd, std::string& pending, Conn& conn) {
    std::size_t end;
    char buf[4096];
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > (1 << 20) || !waitFor(fd, POLLIN)) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);
    const std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    conn.method = head.substr(0, sp1);
    conn.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      static const std::string kLength = "content-length:";
      std::string name = head.substr(at, kLength.size());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == kLength) length = std::stoul(head.substr(at + kLength.size()));
    }
    while (pending.size() < length) {
      if (!waitFor(fd, POLLIN)) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    conn.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
  }
  void serve(int fd) {
    std::string pending;
    for (;;) {
      Conn conn(*this, fd);
      if (!readRequest(fd, pending, conn)) break;
      {
        std::lock_guard<std::mutex> hold(m_lock);
        m_requests.push_back(conn.method + " " + conn.target);
      }
      m_handler(conn);
      if (conn.m_close || stopping()) break;
    }
    ::close(fd);
  }

  const Handler m_handler;
  const std::chrono::steady_clock::time_point m_end;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<std::int64_t> m_sent{0};
  std::atomic<int> m_closedByClient{0};
  mutable std::mutex m_lock;
  std::vector<std::string> m_requests;
  std::thread m_acceptor;
  std::vector<std::thread> m_connections;  // the acceptor's until it has ended
};

}  // namespace ovltest
