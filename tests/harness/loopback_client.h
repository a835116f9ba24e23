// A blocking TCP client on 127.0.0.1, as an application of the log server would be one.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

namespace ovltest {

// Every wait for data is bounded by the receive timeout given at construction.
class LoopbackClient {
 public:
  static constexpr std::chrono::milliseconds kReceiveTimeout{10000};

  explicit LoopbackClient(int port, std::chrono::milliseconds receiveTimeout = kReceiveTimeout);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  // Sends all of data; false when the connection fails on the way.
  bool send(const std::string& data);
  // Reads until n bytes have arrived, the peer closes, or the timeout passes; what arrived.
  std::string receive(std::size_t n);
  // Reads until what arrived holds marker, the peer closes, or the timeout passes.
  std::string receiveUntil(const std::string& marker);
  // True when the peer closes the connection (end of stream or a reset) within the timeout.
  bool closedByPeer();
  void close();
  int fd() const { return fd_; }

 private:
  // Waits for the socket to become readable until deadline; false on timeout.
  bool readable(std::chrono::steady_clock::time_point deadline);
  // One read into out; false at the end of the stream, on an error or at the deadline.
  bool readSome(std::string& out, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  std::chrono::milliseconds timeout_;
};

// A listener on 127.0.0.1:port that forbids address reuse (no SO_REUSEADDR), holding the port
// taken; its descriptor, or -1 when the port cannot be bound.
int blockPort(int port);

}  // namespace ovltest
