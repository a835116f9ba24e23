// The message-center service's loopback endpoint: accepts clients, answers their logins and sends,
// routes their messages, records every document it receives, and can be told to push documents and to
// misbehave. Everything runs on one I/O thread; the admin calls are posted to it.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "peers/msgcenter/Log.h"
#include "peers/msgcenter/Record.h"

namespace msgcenter {

struct Limits {
  std::size_t maxConnections = 256;
  std::size_t maxConnectionsPerUser = 32;  // one user id's share of maxConnections
  // Root's connections are bounded by maxConnections alone, and the other users together leave
  // this many free for root (its client is the root service); none: a quarter of maxConnections.
  std::optional<std::size_t> rootReserve;
  // A connection that has not logged in and sent no whole document for this long is closed; a
  // logged-in client may stay silent (the service's own sends nothing after its login).
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  std::size_t maxPending = 64 * 1024;      // an unfinished document of a client
  std::size_t maxDepth = 64;
  std::size_t maxQueuedWrite = 1u << 20;   // bytes waiting for a client that does not read
  std::size_t maxRecordedText = 64 * 1024;
};

class Server {
 public:
  // record may be null (nothing recorded); both outlive the server.
  Server(Log& log, Record* record, const Limits& limits = Limits());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port (0: a free port) and starts the I/O thread; false with why on failure.
  bool listen(std::uint16_t port, std::string& why);
  std::uint16_t port() const;
  // The port it listens on now; 0 while it does not (stop-listening) or when its thread does not answer.
  std::uint16_t listeningPort();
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
