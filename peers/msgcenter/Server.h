// The message-center service's loopback endpoint: accepts clients, answers their logins and sends,
// routes their messages, records every document it receives, and can be told to push documents and to
// misbehave. Everything runs on one I/O thread; the admin calls are posted to it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace msgcenter {

struct Limits {
  std::size_t maxConnections = 256;
  std::size_t maxPending = 64 * 1024;      // an unfinished document of a client
  std::size_t maxDepth = 64;
  std::size_t maxQueuedWrite = 1u << 20;   // bytes waiting for a client that does not read
  std::size_t maxRecordedText = 256 * 1024;
};

class Server {
 public:
  // Listens on 127.0.0.1:port (0: a free port) and starts the I/O thread; false with why on failure.
  Server(const std::string& recordPath, const Limits& limits = Limits());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool listen(std::uint16_t port, std::string& why);
  std::uint16_t port() const;
  void stop();

  // The admin calls; each returns how many connections it reached (Mode: 0 accepted, 1 refused).
  int push(const std::string& client, int type, const std::string& body);
  int drop(const std::string& client);
  int mode(const std::string& name, const std::string& value);
  int fault(const std::string& client, const std::string& kind, const std::string& arg);
  std::string clients();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace msgcenter
