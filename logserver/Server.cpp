#include "logserver/Server.h"

#include <sys/resource.h>

#include <atomic>
#include <utility>  // before Asio: its coroutine header needs std::exchange
#include <boost/asio.hpp>
#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/threads.h"
#include "logserver/MessageFramer.h"
#include "platform/registry/registry.h"
#include "servicelog/servicelog.h"

namespace ZEL {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr const char* kPortKeyPath = "SOFTWARE\\Hollicore\\ZEL\\3.0";
constexpr const char* kPortValue = "port";
}  // namespace

struct LocalConnection {
  LocalConnection(asio::io_context& io, const ServerSettings& s)
      : socket(io), buffer(s.readSize + 1, '\0'), framer(s.maxPending) {}
  tcp::socket socket;
  std::vector<char> buffer;
  MessageFramer framer;  // touched by the server thread only
  bool paused = false;   // server thread only: no read posted until the owner has room
  // Replies waiting to be written by the server thread; one write in flight at a time.
  std::mutex replyMutex;
  std::deque<std::string> replies;
  std::size_t replyBytes = 0;
  bool writing = false;
  bool closed = false;  // no more replies are taken
};

struct Server::Impl {
  Impl(ServerOwner* o, const ServerSettings& s) : owner(o), settings(s), work(io.get_executor()) {}

  void run();
  bool openAcceptor();
  void savePort(std::uint16_t port);
  void startAccept();
  void handleAccept(const error_code& ec, const std::shared_ptr<LocalConnection>& conn);
  void startRead(const std::shared_ptr<LocalConnection>& conn);
  void handleRead(const error_code& ec, std::size_t bytes, const std::shared_ptr<LocalConnection>& conn);
  void readOrPause(const std::shared_ptr<LocalConnection>& conn);
  void resumePaused();
  void writeNext(const std::shared_ptr<LocalConnection>& conn);
  void closeConnection(const std::shared_ptr<LocalConnection>& conn);
  void acceptFailed(const error_code& ec);
  void removePort();
  // Hands the pieces' texts on (moved out of them).
  void deliver(std::vector<MessageFramer::Piece>& pieces, int number);
  int numberOf(const std::shared_ptr<LocalConnection>& conn);
  void signalReady();
  void start();
  void stop();
  void stopLocked();
  void clearSockets();

  ServerOwner* owner;
  const ServerSettings settings;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<tcp::acceptor> acceptor;  // server thread while it runs, stop() afterwards
  asio::steady_timer acceptTimer{io};       // the pause after a failed accept
  // Server thread only:
  std::vector<std::shared_ptr<LocalConnection>> pausedConns;
  std::chrono::milliseconds acceptBackoff{0};
  bool acceptFailing = false;  // an accept error was logged and none has succeeded since
  bool refusing = false;       // the connection bound was logged and no connection taken since
  std::atomic<std::size_t> connectionLimit{0};

  mutable std::mutex mutex;  // guards socketMap and socketCount
  std::map<std::shared_ptr<LocalConnection>, int> socketMap;
  std::atomic<int> socketCount{0};

  std::mutex lifeMutex;  // serialises start and stop
  std::thread thread;
  bool started = false;  // start() was called since the last stop()
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> port{0};
  std::mutex readyMutex;
  std::condition_variable readyCond;
  bool ready = false;
};

void Server::Impl::signalReady() {
  std::lock_guard<std::mutex> lock(readyMutex);
  ready = true;
  readyCond.notify_all();
}

bool Server::Impl::openAcceptor() {
  for (int i = 0; i < settings.portTries; ++i) {
    const int candidate = settings.basePort + settings.portStep * i;
    if (candidate > 65535) break;
    auto acc = std::make_unique<tcp::acceptor>(io);
    error_code ec;
    acc->open(tcp::v4(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(tcp::endpoint(asio::ip::address_v4::loopback(),
                                     static_cast<unsigned short>(candidate)), ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) {
      // Expected while looking for a free port: another program (or another service) has it.
      writeLog(2, "Port %d is in use, skipped.", candidate);
      continue;
    }
    if (ec) {
      writeLog(4, "Acceptor: %s", ec.message().c_str());
      continue;
    }
    acceptor = std::move(acc);
    savePort(static_cast<std::uint16_t>(candidate));
    port = static_cast<std::uint16_t>(candidate);
    return true;
  }
  writeLog(4, "Create Acceptor failed after %d tries", settings.portTries);
  return false;
}

void Server::Impl::savePort(std::uint16_t value) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kPortKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    writeLog(3, "%s", "Open and Create Reg failed on save port.");
    return;
  }
  const DWORD data = value;
  if (RegSetValueExA(key, kPortValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                     sizeof data) != ERROR_SUCCESS)
    writeLog(4, "%s", "Set Port to Reg failed.");
  RegCloseKey(key);
}

void Server::Impl::removePort() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPortKeyPath, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return;
  DWORD type = 0, value = 0, size = sizeof value;
  // Only our own: another server may have published its port meanwhile.
  if (RegQueryValueExA(key, kPortValue, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) == ERROR_SUCCESS &&
      type == REG_DWORD && value == port)
    RegDeleteValueA(key, kPortValue);
  RegCloseKey(key);
}

void Server::Impl::run() {
  if (!openAcceptor()) {
    signalReady();
    return;
  }
  try {
    acceptor->set_option(asio::socket_base::enable_connection_aborted(true));
    startAccept();
    writeLog(2, "%s", "Local Server started.");
    writeLog(2, "Local Server listens on 127.0.0.1:%d.", static_cast<int>(port.load()));
    signalReady();
    io.run();
  } catch (const std::exception& e) {
    writeLog(4, "%s", e.what());
    port = 0;
    signalReady();
  }
}

void Server::Impl::startAccept() {
  auto conn = std::make_shared<LocalConnection>(io, settings);
  acceptor->async_accept(conn->socket,
                         [this, conn](const error_code& ec) { handleAccept(ec, conn); });
}

void Server::Impl::acceptFailed(const error_code& ec) {
  // Out of descriptors, the error repeats at once: log it once and wait before the next try
  // instead of spinning on it.
  if (!acceptFailing) writeLog(4, "%s%s", "accept error: ", ec.message().c_str());
  acceptFailing = true;
  acceptBackoff = std::min(std::max(acceptBackoff * 2, settings.acceptBackoffMin), settings.acceptBackoffMax);
  acceptTimer.expires_after(acceptBackoff);
  acceptTimer.async_wait([this](const error_code& e) {
    if (!e && !stopping) startAccept();
  });
}

void Server::Impl::handleAccept(const error_code& ec, const std::shared_ptr<LocalConnection>& conn) {
  if (stopping) return;
  if (ec) {
    acceptFailed(ec);
    return;
  }
  acceptFailing = false;
  acceptBackoff = std::chrono::milliseconds(0);
  std::size_t open;
  {
    std::lock_guard<std::mutex> lock(mutex);
    open = socketMap.size();
  }
  if (open >= connectionLimit) {
    // Refused at once rather than left waiting: the client learns it is not served.
    if (!refusing) writeLog(3, "Local clients up to %zu: further connections are refused.", open);
    refusing = true;
    error_code ignored;
    conn->socket.close(ignored);
    startAccept();
    return;
  }
  refusing = false;
  writeLog(2, "%s", "local client accepted.");
  int number;
  {
    std::lock_guard<std::mutex> lock(mutex);
    number = socketCount.fetch_add(1) + 1;
    socketMap.emplace(conn, number);
  }
  if (number >= settings.acceptWarn) writeLog(3, "%s%d", "Total socket accept up to: ", number);
  startRead(conn);
  startAccept();
}

void Server::Impl::startRead(const std::shared_ptr<LocalConnection>& conn) {
  conn->socket.async_read_some(
      asio::buffer(conn->buffer.data(), settings.readSize),
      [this, conn](const error_code& ec, std::size_t bytes) { handleRead(ec, bytes, conn); });
}

void Server::Impl::readOrPause(const std::shared_ptr<LocalConnection>& conn) {
  if (owner->hasRoom()) {
    startRead(conn);
    return;
  }
  // Nothing is read while the owner is full, so nothing read is ever dropped.
  conn->paused = true;
  pausedConns.push_back(conn);
}

void Server::Impl::resumePaused() {
  if (stopping) return;
  std::vector<std::shared_ptr<LocalConnection>> waiting;
  waiting.swap(pausedConns);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const auto& conn = waiting[i];
    conn->paused = false;
    if (numberOf(conn) < 0) continue;  // removed meanwhile
    if (!owner->hasRoom()) {
      // Full again: the rest wait for the next call, in their order.
      for (std::size_t j = i; j < waiting.size(); ++j) {
        waiting[j]->paused = true;
        pausedConns.push_back(waiting[j]);
      }
      return;
    }
    startRead(conn);
  }
}

void Server::Impl::closeConnection(const std::shared_ptr<LocalConnection>& conn) {
  {
    std::lock_guard<std::mutex> lock(conn->replyMutex);
    conn->closed = true;
  }
  // The pending read then ends with an error, which drops the connection; a paused one has no
  // read pending and is dropped here.
  error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
  if (conn->paused) {
    conn->paused = false;
    pausedConns.erase(std::remove(pausedConns.begin(), pausedConns.end(), conn), pausedConns.end());
    handleRead(asio::error::operation_aborted, 0, conn);
  }
}

void Server::Impl::writeNext(const std::shared_ptr<LocalConnection>& conn) {
  const std::string* text;
  {
    std::lock_guard<std::mutex> lock(conn->replyMutex);
    if (conn->closed || conn->replies.empty()) {
      conn->writing = false;
      return;
    }
    text = &conn->replies.front();  // stays in place while later replies are appended
  }
  asio::async_write(conn->socket, asio::buffer(*text), [this, conn](const error_code& ec, std::size_t n) {
    if (stopping) return;
    {
      std::lock_guard<std::mutex> lock(conn->replyMutex);
      if (!conn->replies.empty()) {
        conn->replyBytes -= conn->replies.front().size();
        conn->replies.pop_front();
      }
    }
    if (ec) {
      writeLog(4, "Send to local client, %s", ec.message().c_str());
      closeConnection(conn);
      return;
    }
    writeLog(2, "Send sync msg to Client, socketNo=%d, len=%d", numberOf(conn), static_cast<int>(n));
    writeNext(conn);
  });
}

int Server::Impl::numberOf(const std::shared_ptr<LocalConnection>& conn) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = socketMap.find(conn);
  return it == socketMap.end() ? -1 : it->second;
}

void Server::Impl::deliver(std::vector<MessageFramer::Piece>& pieces, int number) {
  for (auto& piece : pieces) {
    if (piece.kind == MessageFramer::Kind::Overflow) {
      writeLog(4, "Parse Log Message Error: message longer than %zu bytes dropped, socketNo=%d",
               settings.maxPending, number);
    } else if (piece.kind == MessageFramer::Kind::TooDeep) {
      writeLog(4, "Parse Log Message Error: message nested deeper than %zu levels dropped, socketNo=%d",
               kMaxJsonDepth, number);
    } else {
      // Stray text goes to the parser too, which rejects it with its own log line.
      owner->pushMsgNode(std::move(piece.text), number);
    }
  }
}

void Server::Impl::handleRead(const error_code& ec, std::size_t bytes,
                              const std::shared_ptr<LocalConnection>& conn) {
  if (stopping) return;
  if (ec) {
    // An orderly close is the normal end of a client, not an error.
    writeLog(ec == asio::error::eof ? 2 : 4, "%s%s", "local client disconnected: ",
             ec.message().c_str());
    int number = -1;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = socketMap.find(conn);
      if (it != socketMap.end()) {
        number = it->second;
        socketMap.erase(it);
      }
    }
    if (number < 0) return;
    writeLog(2, "%s%d%s", "DEL Sock [", number, "] from Sock NO. map");
    std::vector<MessageFramer::Piece> pieces;
    conn->framer.finish(pieces);
    deliver(pieces, number);
    owner->pushMsgNode(std::string(), number);
    return;
  }
  const int number = numberOf(conn);
  if (number < 0) return;  // removed meanwhile: let the connection go
  std::vector<MessageFramer::Piece> pieces;
  conn->framer.feed(conn->buffer.data(), bytes, pieces);
  deliver(pieces, number);
  readOrPause(conn);
}

void Server::Impl::start() {
  std::lock_guard<std::mutex> life(lifeMutex);
  if (started) {
    if (port != 0) return;
    // An earlier start found no port: clear it away and try the series again.
    stopLocked();
  }
  started = true;
  {
    std::lock_guard<std::mutex> lock(readyMutex);
    ready = false;
  }
  // Below the descriptor limit, with room kept for the database, the log and everything else.
  std::size_t limit = settings.maxConnections;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    std::size_t usable = rl.rlim_cur > settings.reservedDescriptors
                             ? static_cast<std::size_t>(rl.rlim_cur) - settings.reservedDescriptors
                             : 1;
    limit = std::min(limit, usable);
  }
  connectionLimit = std::max<std::size_t>(limit, 1);
  acceptFailing = refusing = false;
  acceptBackoff = std::chrono::milliseconds(0);
  thread = ovl::platform::startThread([this] { run(); });
  std::unique_lock<std::mutex> lock(readyMutex);
  readyCond.wait(lock, [this] { return ready; });
}

void Server::Impl::stop() {
  std::lock_guard<std::mutex> life(lifeMutex);
  if (started) stopLocked();
}

void Server::Impl::stopLocked() {
  started = false;
  stopping = true;
  try {
    io.stop();
    if (thread.joinable()) thread.join();
    error_code ec;
    acceptTimer.cancel();
    pausedConns.clear();
    if (acceptor) acceptor->close(ec);
    std::vector<std::shared_ptr<LocalConnection>> open;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& entry : socketMap) open.push_back(entry.first);
    }
    for (const auto& conn : open) {
      {
        std::lock_guard<std::mutex> lock(conn->replyMutex);
        conn->closed = true;
      }
      conn->socket.close(ec);
    }
    // Let the aborted accept and reads complete now, so that their handlers release the
    // connections; with stopping set they do nothing else.
    io.restart();
    io.poll();
    io.restart();
    acceptor.reset();
  } catch (const std::exception& e) {
    writeLog(4, "%s", e.what());
  }
  clearSockets();
  // A port left published would send the next applications to whoever listens there later.
  if (port != 0) removePort();
  port = 0;
  stopping = false;
  writeLog(1, "%s", "Server stopped.");
}

void Server::Impl::clearSockets() {
  std::map<std::shared_ptr<LocalConnection>, int> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    dropped.swap(socketMap);
    socketCount = 0;
  }
  writeLog(2, "%s", "Clear Sock NO. map done.");
}

Server::Server(ServerOwner* owner, std::uint16_t basePort)
    : Server(owner, [basePort] {
        ServerSettings s;
        s.basePort = basePort;
        return s;
      }()) {}

Server::Server(ServerOwner* owner, const ServerSettings& settings)
    : impl_(std::make_unique<Impl>(owner, settings)) {}

Server::~Server() { impl_->stop(); }

void Server::start() { impl_->start(); }
void Server::stop() { impl_->stop(); }
void Server::clearSockets() { impl_->clearSockets(); }
std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->socketMap.size();
}

void Server::removeSocket(int socketNo) {
  std::shared_ptr<LocalConnection> dropped;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto it = impl_->socketMap.begin(); it != impl_->socketMap.end(); ++it) {
      if (it->second == socketNo) {
        dropped = it->first;
        impl_->socketMap.erase(it);
        break;
      }
    }
  }
  if (dropped) writeLog(2, "%s%d%s", "DEL Sock [", socketNo, "] from Sock NO. map");
}

int Server::sendToClient(int socketNo, const std::string& text) {
  if (socketNo < 0) return -1;
  std::shared_ptr<LocalConnection> conn;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& entry : impl_->socketMap) {
      if (entry.second == socketNo) {
        conn = entry.first;
        break;
      }
    }
  }
  if (!conn) {
    writeLog(4, "Can't find socket Id, %d", socketNo);
    return -1;
  }
  // Never written from this thread: a client that does not read its replies must not hold up the
  // caller. Its replies queue up to a bound, past which the client is let go.
  bool startWriting = false, backedUp = false, closed = false;
  {
    std::lock_guard<std::mutex> lock(conn->replyMutex);
    if (conn->closed) {
      closed = true;
    } else if (conn->replyBytes + text.size() > impl_->settings.maxReplyBytes) {
      backedUp = true;
      conn->closed = true;
    } else {
      conn->replies.push_back(text);
      conn->replyBytes += text.size();
      startWriting = !conn->writing;
      conn->writing = true;
    }
  }
  if (closed) {
    writeLog(4, "Send to local client, %s", "the connection is closed");
    return -1;
  }
  Impl* impl = impl_.get();
  if (backedUp) {
    writeLog(4, "Send to local client, replies backed up (socketNo=%d); connection closed", socketNo);
    asio::post(impl->io, [impl, conn] {
      if (!impl->stopping) impl->closeConnection(conn);
    });
    return -1;
  }
  if (startWriting)
    asio::post(impl->io, [impl, conn] {
      if (!impl->stopping) impl->writeNext(conn);
    });
  return static_cast<int>(text.size());
}

void Server::resumeReading() {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] { impl->resumePaused(); });
}

std::size_t Server::connectionLimit() const { return impl_->connectionLimit; }

}  // namespace ZEL
