/*
 * Keeps one TCP connection to a numeric IPv4 host alive and delivers what it receives to
 * observers. start() launches an I/O thread, where connecting, the listener check, reads and both
 * timers run as handlers of io_. A failed attempt pauses and goes to onConnect with its error,
 * while a lost connection goes to onRead with its error and waits for the retry timer. send() runs
 * on the caller's thread and shares the socket through sendLock_, taken before connLock_.
 * DefaultClient routes received bytes through its queue instead of handing them straight to
 * observers. stop() sets state_ first, since the handlers test it before going on.
 */
#include "core/Client.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/MsgProcess.h"
#include "core/MsgQueue.h"
#include "core/VoriConnect.h"
#include "core/msglog.h"
#include "platform/core/loopback.h"
#include "platform/core/sockets.h"
#include "platform/core/threads.h"

namespace BXNClient {

namespace {
constexpr std::size_t kReadMax = 2047;  // a read never fills the last byte of the buffer
}

void ClientObserver::statusChanged(int status) { writeMsgLog(1, "status changed: %d", status); }

void ClientObserver::onRecvMsg(const std::string& msg) { writeMsgLog(1, "receive msg: %s", msg.c_str()); }

Client::Client(const std::string& host, std::uint16_t port, const Settings& settings)
    : settings_(settings), host_(host), port_(port), retryTimer_(io_), pauseTimer_(io_) {
  std::memset(buffer_, 0, sizeof buffer_);
  // The work guard keeps io_.run() from returning while no handler is pending, so the I/O thread
  // lasts until stop().
  work_.emplace(io_.get_executor());
}

Client::~Client() { Client::stop(); }

void Client::attachObserver(ClientObserver* observer) {
  std::lock_guard<std::mutex> g(observerLock_);
  observers_.push_back(observer);
}

void Client::detachObserver(ClientObserver* observer) {
  std::lock_guard<std::mutex> g(observerLock_);
  // Removes every entry for this pointer, so one detach undoes repeated attaches. It waits for a
  // notification in progress, after which the observer is not called again.
  observers_.remove(observer);
}

void Client::notifyStatus(int status) {
  // The lock is held across the callbacks and is not recursive: an observer must not attach,
  // detach or notify from inside one.
  std::lock_guard<std::mutex> g(observerLock_);
  for (ClientObserver* o : observers_) o->statusChanged(status);
}

void Client::notifyRecvMsg(const std::string& msg) {
  std::lock_guard<std::mutex> g(observerLock_);
  for (ClientObserver* o : observers_) o->onRecvMsg(msg);
}

void Client::start() {
  std::lock_guard<std::mutex> life(lifeLock_);
  if (io_thread_.joinable()) return;
  if (queue_) {
    // The target is set before the worker starts, because setTarget takes no lock.
    queue_->setTarget(this);
    queue_->start();
  }
  attempts_ = 0;
  // Must leave kStopped before the thread starts, or connectServer would return at once.
  state_ = kCreated;
  io_.restart();
  io_thread_ = ovl::platform::startThread([this] { ioThread(); });
}

void Client::ioThread() {
  connectServer();
  try {
    io_.run();
  } catch (const std::exception& e) {
    writeMsgLog(4, "Stop ios: %s", e.what());
  }
}

void Client::connectServer() {
  if (state_ == kStopped) return;
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard<std::mutex> g(connLock_);
    // With connectAttempts at 5, calls one to five open a socket; a sixth makes the count 6 and
    // starts the retry timer instead.
    if (++attempts_ > settings_.connectAttempts) {
      writeMsgLog(4, "Client error: %s", "connect to server failed. will retry later.");
      startRetryTimer(1);
      return;
    }
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address_v4(host_, ec);
    if (ec) {
      // No name resolution: a host that is not a numeric address never connects.
      writeMsgLog(4, "Stop ios: %s", ec.message().c_str());
      // No timer is set on this path, so the I/O thread idles on the work guard until stop().
      return;
    }
    socket_ = std::make_shared<Socket>(io_);
    // The handler holds its own reference, so the socket object outlives a closeSocket() that
    // resets socket_.
    socket = socket_;
    writeMsgLog(2, "%s", "begin connect server ......");
    socket->async_connect(boost::asio::ip::tcp::endpoint(address, port_),
                          [this, socket](const boost::system::error_code& error) {
                            if (state_ == kStopped || error == boost::asio::error::operation_aborted) return;
                            if (error) {
                              writeMsgLog(4, "Connection error: %s", error.message().c_str());
                              retryAfterPause(error);
                              return;
                            }
                            // Nothing is read from or written to a listener before its owner is known.
                            if (!listenerTrusted(*socket)) {
                              // A refused listener takes the same path as a failed connect, so it
                              // uses up an attempt and waits the same pause.
                              retryAfterPause(boost::asio::error::connection_refused);
                              return;
                            }
                            state_ = kConnected;
                            attempts_ = 0;
                            ++generation_;
                            writeMsgLog(2, "%s", "Connect to local server succeeded.");
                            // Queued before the first read starts, so the framing is reset ahead
                            // of any byte of this connection.
                            if (queue_) queue_->pushConnectionStart();
                            // The read may complete early, but its handler cannot run until this
                            // one returns on the same thread; observers therefore hear kConnected
                            // before any message.
                            startRead(socket, generation_);
                            onConnect(error);
                          });
  }
}

void Client::retryAfterPause(const boost::system::error_code& error) {
  closeSocket(false);
  // The pause is a timer, so that a stop never waits for it.
  pauseTimer_.expires_after(settings_.connectPause);
  pauseTimer_.async_wait([this, error](const boost::system::error_code& e) {
    // A cancelled wait arrives with an error and must not begin another attempt.
    if (e || state_ == kStopped) return;
    onConnect(error);
  });
}

std::optional<uid_t> Client::listenerOwner(Socket& socket) {
  return ovl::platform::loopbackPeerOwner(socket.native_handle());
}

bool Client::portVouched() {
  LONG port = 0;
  // A failed call counts as no. So does an answer of 0, given when the service listens nowhere,
  // for a client with a nonzero port.
  if (FAILED(askVoriPort(port)) || port != static_cast<LONG>(port_)) return false;
  if (!vouchedSaid_)
    writeMsgLog(3, "Client: the message center itself answered for the listener on %s:%u; trusted.", host_.c_str(),
                static_cast<unsigned>(port_));
  vouchedSaid_ = true;
  return true;
}

bool Client::listenerTrusted(Socket& socket) {
  // Whoever starts first may listen on the port while the service is down; only root's listener,
  // or one of this process's own user, is the service. Where the system cannot name the owner, the
  // message center's word for its port stands in: while it listens there, nobody else can.
  const auto owner = listenerOwner(socket);
  // A known owner decides alone. The COM call in portVouched() is made just when the owner is
  // empty.
  if (ovl::platform::loopbackOwnerTrusted(owner) || (!owner && portVouched())) {
    refusedOwners_.clear();  // a squatter that comes back later is said again
    return true;
  }
  vouchedSaid_ = false;
  // Owner ids widen to non-negative values, so -1 cannot collide with one. A uid refused twice in
  // a row is logged once, until an accepted listener clears the set.
  const long long key = owner ? static_cast<long long>(*owner) : -1;
  if (refusedOwners_.insert(key).second) {
    if (owner)
      writeMsgLog(4, "Client error: the listener on %s:%u is owned by uid %lld, not trusted; closed unused, will retry.",
                  host_.c_str(), static_cast<unsigned>(port_), key);
    else
      writeMsgLog(4, "Client error: the owner of the listener on %s:%u cannot be told, not trusted; closed unused, will retry.",
                  host_.c_str(), static_cast<unsigned>(port_));
  }
  return false;
}

void Client::startRetryTimer(int k) {
  if (state_ == kStopped) {
    writeMsgLog(3, "%s", "Start Client timer failed, it is nullptr or stopped.");
    return;
  }
  // Setting a new expiry cancels a wait still pending, so at most one retry is scheduled. With the
  // default interval, k = 1 means 30 seconds.
  retryTimer_.expires_after(settings_.retryInterval * k);
  retryTimer_.async_wait([this](const boost::system::error_code& e) {
    if (e) {
      writeMsgLog(2, "%s", "Client timer is canceled.");
      return;
    }
    if (state_ == kStopped) return;
    attempts_ = 0;
    connectServer();
  });
}

// buffer_ is shared by successive reads, so the next one is started from onReadDone after the
// bytes have been used.
void Client::startRead(const std::shared_ptr<Socket>& socket, std::uint64_t generation) {
  socket->async_read_some(boost::asio::buffer(buffer_, kReadMax),
                          [this, socket, generation](const boost::system::error_code& ec, std::size_t n) {
                            onReadDone(ec, n, socket, generation);
                          });
}

void Client::onReadDone(const boost::system::error_code& ec, std::size_t n, const std::shared_ptr<Socket>& socket,
                        std::uint64_t generation) {
  // Without this test a late completion could close the socket of the newer connection.
  if (generation != generation_) return;  // a read of a connection already replaced
  if (!ec) {
    writeMsgLog(2, "Client Socket Received Msg, len=%u", static_cast<unsigned>(n));
    onRead(ec, buffer_, n);
    std::memset(buffer_, 0, sizeof buffer_);
    bool open;
    {
      std::lock_guard<std::mutex> g(connLock_);
      open = socket_ == socket && socket->is_open();
    }
    if (open && state_ != kStopped) startRead(socket, generation);
    return;
  }
  // A stop wakes the pending read, which ends here and reports kStopped; with no read outstanding,
  // nothing is reported from here.
  if (state_ == kStopped) {
    writeMsgLog(2, "%s", "Local client socket closed.");
    notifyStatus(kStopped);
    return;
  }
  closeSocket(true);
  state_ = kDisconnected;
  // A null pointer with length 0 accompanies the error. Both onRead versions then start the retry
  // timer, so reconnecting begins after a full interval, not at once.
  onRead(ec, nullptr, 0);
  notifyStatus(kDisconnected);
}

// Takes connLock_ alone, because a blocked send holds sendLock_ and would otherwise delay its own
// wake-up.
void Client::shutdownSocket() {
  std::lock_guard<std::mutex> g(connLock_);
  if (!socket_ || !socket_->is_open()) return;
  boost::system::error_code ec;
  socket_->shutdown(Socket::shutdown_both, ec);
}

void Client::closeSocket(bool logClose) {
  // Comes before the locks: it makes a blocked send fail and release sendLock_, and it takes
  // connLock_ itself. The locks then follow in the same order as in send(), which avoids a
  // deadlock.
  shutdownSocket();
  std::lock_guard<std::mutex> s(sendLock_);
  std::lock_guard<std::mutex> g(connLock_);
  if (!socket_) return;
  if (socket_->is_open()) {
    if (logClose) writeMsgLog(2, "%s", "Client error: remote server socket closed.");
    boost::system::error_code ec;
    socket_->close(ec);
    if (ec) writeMsgLog(4, "Close Client error: %s", ec.message().c_str());
  }
  socket_.reset();
}

int Client::send(const std::string& text) {
  std::lock_guard<std::mutex> s(sendLock_);
  if (state_ != kConnected) return -1;
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(connLock_);
    if (!socket_ || !socket_->is_open()) return -1;
    fd = socket_->native_handle();
  }
  // The descriptor stays valid while the send lock is held: only a holder of it closes the socket.
  const auto deadline = std::chrono::steady_clock::now() + settings_.sendTimeout;
  std::size_t sent = 0;
  while (sent < text.size()) {
    std::string why;
    const long n = ovl::platform::sendNow(fd, text.data() + sent, text.size() - sent, why);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0 && ovl::platform::waitWritable(fd, static_cast<int>(left.count()))) continue;
      writeMsgLog(4, "Client sync send msg failed: %s", "the server takes nothing; the connection is dropped");
    } else {
      writeMsgLog(4, "Client sync send msg failed: %s", why.c_str());
    }
    // The read side sees the shut-down socket and runs the loss of the connection on the I/O thread.
    std::lock_guard<std::mutex> g(connLock_);
    if (socket_ && socket_->is_open()) {
      boost::system::error_code ec;
      socket_->shutdown(Socket::shutdown_both, ec);
    }
    return -1;
  }
  writeMsgLog(2, "%s%d", "Client sync send msg,len= ", static_cast<int>(sent));
  return static_cast<int>(sent);
}

// Must not be called from the I/O thread, which would then join itself; observer callbacks made on
// that thread are included.
void Client::stop() {
  std::lock_guard<std::mutex> life(lifeLock_);
  state_ = kStopped;
  // Wakes a send blocked on a peer that does not read, and the pending read.
  try {
    shutdownSocket();
  } catch (const std::exception& e) {
    writeMsgLog(4, "%s", e.what());
  }
  // Stopped before the join, because the I/O thread may be waiting in a push to a full queue, and
  // stopping makes that push return false.
  if (queue_) queue_->stop();
  io_.stop();
  if (io_thread_.joinable()) io_thread_.join();
  try {
    closeSocket(false);
  } catch (const std::exception& e) {
    writeMsgLog(4, "%s", e.what());
  }
  attempts_ = 0;
  // The timers are touched after the join, when no handler can be using them on another thread.
  retryTimer_.cancel();
  pauseTimer_.cancel();
  // The cancelled handlers run now, on this thread, and find the client stopped.
  try {
    // A stopped io_context runs nothing, so poll() needs this restart first.
    io_.restart();
    io_.poll();
  } catch (const std::exception& e) {
    writeMsgLog(4, "%s", e.what());
  }
  io_.restart();
}

// On an error the pause has already passed, so the next attempt starts directly; connectServer()
// itself ends the round.
void Client::onConnect(const boost::system::error_code& ec) {
  if (ec) {
    connectServer();
    return;
  }
  state_ = kConnected;
  notifyStatus(kConnected);
}

void Client::onRead(const boost::system::error_code& ec, const char* bytes, std::size_t length) {
  if (ec) {
    startRetryTimer(1);
    return;
  }
  // Cuts the text at the first zero byte, within length: the five bytes a, b, zero, c, d are
  // delivered as "ab".
  notifyRecvMsg(std::string(bytes, ::strnlen(bytes, length)));
}

void Client::onWrite(const boost::system::error_code& ec) {
  if (ec) writeMsgLog(4, "Client send msg error: %s", ec.message().c_str());
}

DefaultClient::DefaultClient(const std::string& host, std::uint16_t port, const Settings& settings)
    : Client(host, port, settings) {
  queue_ = std::make_unique<DefaultMsgQueue>(settings);
}

// Stops while the overrides of this class still exist, since running handlers call them. The base
// destructor's second stop finds no thread to join.
DefaultClient::~DefaultClient() { Client::stop(); }

void DefaultClient::onConnect(const boost::system::error_code& ec) {
  if (ec) {
    // With 5 attempts the fifth failure gives 5 > 4 and starts the timer right away, without the
    // extra connectServer() call the base class uses to end a round.
    if (attempts_ > settings_.connectAttempts - 1)
      startRetryTimer(1);
    else
      connectServer();
    return;
  }
  state_ = kConnected;
  notifyStatus(kConnected);
  writeMsgLog(2, "%s", "Default connection succeed.");
}

void DefaultClient::onRead(const boost::system::error_code& ec, const char* bytes, std::size_t length) {
  if (ec) {
    startRetryTimer(1);
    return;
  }
  // Each read becomes one base64 message, unframed, so a document split over two reads arrives as
  // two messages. Zero bytes survive the encoding.
  if (passThrough_) {
    std::string text;
    MsgProcess::encodeBase64(std::string(bytes, length), text);
    notifyRecvMsg(text);
    return;
  }
  // Every byte of the read goes to the framing: a zero byte ends the document it breaks, not the read.
  if (queue_) queue_->pushRecvMsg(std::string(bytes, length));
}

}  // namespace BXNClient
