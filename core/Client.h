// One TCP connection from the message-center client to the local message-center service: connects and
// reconnects on its schedule, reads on an I/O thread of its own, sends synchronously with a bound.
#pragma once
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/Settings.h"
#include "platform/core/userid.h"

namespace BXNClient {

class MsgQueue;

class ClientObserver {
 public:
  virtual ~ClientObserver() = default;
  virtual void statusChanged(int status);
  virtual void onRecvMsg(const std::string& msg);
};

class Client {
 public:
  enum State : int { kDisconnected = 0, kConnected = 1, kStopped = 3, kCreated = 4 };

  Client(const std::string& host, std::uint16_t port, const Settings& settings = Settings());
  // Stops (cancel, close, join) when still running; never ends the process.
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Every step runs whatever the one before it did; returns once the I/O thread has ended.
  virtual void stop();
  virtual void enablePassThrough() { passThrough_ = true; }
  virtual void disablePassThrough() { passThrough_ = false; }
  // Bytes sent, or -1: not connected, or a socket error, or nothing could be written for the send
  // time-out (the connection is then dropped). An empty text sends nothing and returns 0.
  virtual int send(const std::string& text);

  // Starts the I/O thread (and the queue); does nothing while it runs.
  void start();
  void attachObserver(ClientObserver* observer);
  void detachObserver(ClientObserver* observer);
  void notifyStatus(int status);
  void notifyRecvMsg(const std::string& msg);

  int state() const { return state_; }
  int attempts() const { return attempts_; }
  const Settings& settings() const { return settings_; }

 protected:
  using Socket = boost::asio::ip::tcp::socket;
  virtual void onConnect(const boost::system::error_code& ec);
  virtual void onRead(const boost::system::error_code& ec, const char* bytes, std::size_t length);
  virtual void onWrite(const boost::system::error_code& ec);

  void connectServer();
  void startRetryTimer(int k);
  // The user owning the connected socket's listener, nullopt when the system cannot tell; on the I/O
  // thread.
  virtual std::optional<uid_t> listenerOwner(Socket& socket);

  const Settings settings_;
  std::unique_ptr<MsgQueue> queue_;  // a DefaultMsgQueue in a DefaultClient
  std::atomic<bool> passThrough_{false};
  std::atomic<int> state_{kCreated};
  std::atomic<int> attempts_{0};

 private:
  void ioThread();
  void startRead(const std::shared_ptr<Socket>& socket, std::uint64_t generation);
  void onReadDone(const boost::system::error_code& ec, std::size_t n, const std::shared_ptr<Socket>& socket,
                  std::uint64_t generation);
  // Drops the socket and, after the pause, hands error to onConnect: the road of a failed attempt.
  void retryAfterPause(const boost::system::error_code& error);
  // Whether the connected socket's listener belongs to root or to this process's user, or, when the
  // system cannot name its owner, is the message center's by its own word; a refused owner is logged
  // once.
  bool listenerTrusted(Socket& socket);
  // Whether the registered message center names the client's port as the one it listens on (and
  // holds alone); one COM call, on the I/O thread.
  bool portVouched();
  // Wakes a send or read blocked on the socket; the descriptor stays valid.
  void shutdownSocket();
  // Closes and drops the socket; takes the send lock, so no send is writing to it.
  void closeSocket(bool logClose);

  std::string host_;
  std::uint16_t port_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::steady_timer retryTimer_;
  boost::asio::steady_timer pauseTimer_;
  char buffer_[2048];
  std::uint64_t generation_ = 0;  // connections made; touched on the I/O thread only
  std::set<long long> refusedOwners_;  // listeners' uids already logged (-1: unknown); I/O thread only
  bool vouchedSaid_ = false;            // the message center's word for its port logged; I/O thread only

  std::mutex connLock_;  // the socket pointer, connect and close
  std::shared_ptr<Socket> socket_;
  std::mutex sendLock_;  // one send at a time; held while closing the descriptor
  std::mutex observerLock_;
  std::list<ClientObserver*> observers_;
  std::mutex lifeLock_;  // start and stop
  std::thread io_thread_;
};

class DefaultClient : public Client {
 public:
  DefaultClient(const std::string& host, std::uint16_t port, const Settings& settings = Settings());
  ~DefaultClient() override;

 protected:
  void onConnect(const boost::system::error_code& ec) override;
  void onRead(const boost::system::error_code& ec, const char* bytes, std::size_t length) override;
};

}  // namespace BXNClient
