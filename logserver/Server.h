// The loopback TCP log server: listens on 127.0.0.1 at the first port of a fixed series it can bind,
// publishes that port in the registry value "port", numbers its connections, cuts each connection's
// byte stream into whole JSON objects and hands them, with the connection number, to its owner.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ZEL {

// What the server hands its owner (the engine message queue).
class ServerOwner {
 public:
  virtual ~ServerOwner() = default;
  // Called on the server thread, never while the server holds its lock. text is one whole JSON
  // object read from connection socketNo, or a piece that cannot be a message (the parser rejects
  // it); an empty text means the connection has ended and its number is already forgotten.
  // Must return at once.
  virtual void pushMsgNode(std::string text, int socketNo) = 0;
  // Asked on the server thread after each read's texts were handed over: false stops reading from
  // that connection (TCP then pushes back on its sender) until the owner calls resumeReading().
  virtual bool hasRoom() { return true; }
};

// Limits and timings; the programs always run with these defaults.
struct ServerSettings {
  std::uint16_t basePort = 6789;                // first port tried
  int portTries = 100;                          // ports basePort + portStep * i, i < portTries
  int portStep = 2;
  std::size_t readSize = 2047;                  // bytes asked for per read
  std::size_t maxPending = 64 * 1024;           // longest message carried over between reads
  // Open connections at most; fewer when the descriptor limit less reservedDescriptors is lower.
  std::size_t maxConnections = 1024;
  std::size_t reservedDescriptors = 128;        // kept for the database, the log and the rest
  // What one user id may hold of them (the owner of the client's socket). Root's connections are
  // bounded by maxConnections alone, and the other users together leave rootReserve of them (at
  // most half) to root, so that nobody can lock out the services that run as root.
  std::size_t maxConnectionsPerUser = 64;
  std::size_t rootReserve = 64;
  // A connection that has sent no whole message this long after it was accepted is closed.
  // Applications send their registration as soon as they connect; once a message has come, the
  // connection is the application's for as long as it likes, silent or not: heartbeats are
  // optional, and an application may say nothing between its start and its stop.
  std::chrono::milliseconds idleTimeout{60000};
  std::size_t maxReplyBytes = 64 * 1024;        // replies queued for one connection at most
  std::chrono::milliseconds acceptBackoffMin{10};  // pause after a failed accept, doubled up to
  std::chrono::milliseconds acceptBackoffMax{1000};
  // Lines that clients cause (connections ended, replies, their failures): of each kind at most
  // logBurst at once, then one per logInterval; the rest are counted in the next line or in a
  // summary a logInterval later. Refused connections: one line per user per refusalLogInterval.
  std::chrono::milliseconds logInterval{1000};
  unsigned logBurst = 10;
  std::chrono::milliseconds refusalLogInterval{60000};
};

// The settings the engine's queue gives its server: ServerSettings{} unless a program set others
// before the engine started (test programs shorten the time-outs this way).
ServerSettings defaultServerSettings();
void setDefaultServerSettings(const ServerSettings& settings);

class Server {
 public:
  explicit Server(ServerOwner* owner, std::uint16_t basePort = 6789);
  Server(ServerOwner* owner, const ServerSettings& settings);
  ~Server();  // stops and joins the server thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the server thread; returns once it listens (or has failed every port). A second call
  // while running does nothing.
  void start();
  // Stops the I/O loop, joins the server thread, closes the listening socket and every connection,
  // resets the connection numbers and removes the published port. start() may be called again.
  void stop();

  // Queues text for connection socketNo and returns at once; the server thread sends it. The bytes
  // queued, or -1 (unknown or closed connection). A connection whose queued replies would exceed
  // maxReplyBytes is closed.
  int sendToClient(int socketNo, const std::string& text);
  // Lets connections whose reading stopped on a full owner read again. Any thread.
  void resumeReading();
  // Forgets connection socketNo; a number that is not there is ignored.
  void removeSocket(int socketNo);
  // Forgets every connection and resets the numbering to 0.
  void clearSockets();

  // The port listened on, 0 while not listening.
  std::uint16_t port() const;
  // Number of connections currently known.
  std::size_t connectionCount() const;
  // The bound on open connections in force since start().
  std::size_t connectionLimit() const;
  // Open connections of one user id, counted until their sockets are closed.
  std::size_t connectionsOf(std::uint32_t uid) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ZEL
