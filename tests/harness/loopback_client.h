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

// count connections to 127.0.0.1:port made and held by a child process that runs as another user
// (user and group uid, no supplementary groups), each sending text once connected. The child
// reports every connection that the server ends, and ends with the rest when the object goes.
class ConnectionsAs {
 public:
  ConnectionsAs(unsigned uid, int port, int count, const std::string& text = "");
  ~ConnectionsAs();
  ConnectionsAs(const ConnectionsAs&) = delete;
  ConnectionsAs& operator=(const ConnectionsAs&) = delete;

  // Waits until every connect has been tried; how many succeeded (-1 when the child failed).
  int waitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Connections the server has ended so far (end of stream or a reset).
  int closedByPeer();
  // Waits until at least n connections were ended by the server.
  bool waitClosedByPeer(int n, std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  // Takes the child's reports that arrive within timeoutMs.
  void readReports(int timeoutMs);

  int pid_ = -1;
  int reports_ = -1;  // the child writes one byte per event
  int control_ = -1;  // the child ends when this closes
  int connected_ = 0, closed_ = 0;
  bool tried_ = false, failed_ = false;
};

// A listener on 127.0.0.1:port that forbids address reuse (no SO_REUSEADDR), holding the port
// taken; its descriptor, or -1 when the port cannot be bound.
int blockPort(int port);

}  // namespace ovltest
