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
  virtual void pushMsgNode(const std::string& text, int socketNo) = 0;
};

// Limits and timings; the programs always run with these defaults.
struct ServerSettings {
  std::uint16_t basePort = 6789;                // first port tried
  int portTries = 100;                          // ports basePort + portStep * i, i < portTries
  int portStep = 2;
  std::size_t readSize = 2047;                  // bytes asked for per read
  std::size_t maxPending = 64 * 1024;           // longest message carried over between reads
  int acceptWarn = 100;                         // accept count from which each accept warns
  std::chrono::milliseconds sendTimeout{5000};  // a reply the peer does not take by then fails
};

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
  // and resets the connection numbers. start() may be called again afterwards.
  void stop();

  // Sends text to connection socketNo from the calling thread; the bytes sent, or -1.
  int sendToClient(int socketNo, const std::string& text);
  // Forgets connection socketNo; a number that is not there is ignored.
  void removeSocket(int socketNo);
  // Forgets every connection and resets the numbering to 0.
  void clearSockets();

  // The port listened on, 0 while not listening.
  std::uint16_t port() const;
  // Number of connections currently known.
  std::size_t connectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ZEL
