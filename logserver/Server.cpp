#include "logserver/Server.h"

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

#include "logserver/LimitedLog.h"
#include "logserver/MessageFramer.h"
#include "platform/core/loopback.h"
#include "platform/core/sockets.h"
#include "platform/core/threads.h"
#include "platform/core/usershare.h"
#include "platform/registry/registry.h"
#include "servicelog/servicelog.h"

namespace ZEL {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr const char* kPortKeyPath = "SOFTWARE\\Hollicore\\ZEL\\3.0";
constexpr const char* kPortValue = "port";
// The key under which clients whose owner cannot be told are counted.
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

// The user as the log names it.
std::string userName(uid_t uid) { return uid == kUnknownUser ? std::string("unknown") : std::to_string(uid); }

std::mutex g_defaultsMutex;
ServerSettings g_defaults;
}  // namespace

ServerSettings defaultServerSettings() {
  std::lock_guard<std::mutex> lock(g_defaultsMutex);
  return g_defaults;
}

void setDefaultServerSettings(const ServerSettings& settings) {
  std::lock_guard<std::mutex> lock(g_defaultsMutex);
  g_defaults = settings;
}

struct LocalConnection {
  LocalConnection(asio::io_context& io, const ServerSettings& s)
      : socket(io), buffer(s.readSize + 1, '\0'), framer(s.maxPending), idleTimer(io) {}
  ~LocalConnection() {
    if (shares) shares->release(uid);
  }
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;
  tcp::socket socket;
  std::vector<char> buffer;
  MessageFramer framer;  // touched by the server thread only
  bool paused = false;   // server thread only: no read posted until the owner has room
  // Server thread only:
  ovl::platform::UserShares* shares = nullptr;  // where it is counted in its user's share, until it ends
  uid_t uid = 0;
  asio::steady_timer idleTimer;  // closes it when no whole message has come in time
  std::chrono::steady_clock::time_point accepted;
  std::uint64_t bytes = 0, messages = 0;
  std::string closeReason;  // why the server closed it; empty when the client ended it
  int closeLevel = 2;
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
  void closeConnection(const std::shared_ptr<LocalConnection>& conn, std::string reason = std::string(),
                       int level = 2);
  void acceptFailed(const error_code& ec);
  // Counts the new connection in its user's share; false (logged as the budget allows) when it is refused.
  bool admit(const std::shared_ptr<LocalConnection>& conn);
  void startIdleTimer(const std::shared_ptr<LocalConnection>& conn);
  // A line of a limited kind was held back: a summary follows a log interval later. Any thread.
  void heldLines();
  void flushLogs();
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
  // Before io: the connections that io's handlers still hold give their shares back here.
  ovl::platform::UserShares shares{settings.refusalLogInterval};
  LimitedLog closeLog{"local client disconnected", settings.logInterval, settings.logBurst};
  LimitedLog replyLog{"Send sync msg to Client", settings.logInterval, settings.logBurst};
  LimitedLog replyErrorLog{"Send to local client", settings.logInterval, settings.logBurst};
  LimitedLog framingLog{"Parse Log Message Error", settings.logInterval, settings.logBurst};
  std::atomic<bool> flushArmed{false};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<tcp::acceptor> acceptor;  // server thread while it runs, stop() afterwards
  asio::steady_timer acceptTimer{io};       // the pause after a failed accept
  asio::steady_timer flushTimer{io};        // the summary of lines held back
  // Server thread only:
  std::vector<std::shared_ptr<LocalConnection>> pausedConns;
  std::chrono::milliseconds acceptBackoff{0};
  bool acceptFailing = false;  // an accept error was logged and none has succeeded since
  std::atomic<std::size_t> connectionLimit{0};
  ovl::platform::UserShares::Bounds bounds;  // set by start()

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
    // While the service listens nobody else may bind its port beside it (on Windows, SO_REUSEADDR
    // would let them take its connections).
    std::string why;
    if (!ec && !ovl::platform::holdPortAlone(static_cast<int>(acc->native_handle()), why)) {
      writeLog(4, "Acceptor: %s", why.c_str());
      continue;
    }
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

bool Server::Impl::admit(const std::shared_ptr<LocalConnection>& conn) {
  const int fd = conn->socket.native_handle();
  auto owner = ovl::platform::loopbackClientOwner(fd);
  // The kernel's table, where it is read whole, changes while it is read: a row may be missed once.
  if (!owner) owner = ovl::platform::loopbackClientOwner(fd);
  // A client whose owner cannot be told has closed its socket already: what it sent is read, and
  // the connection ends by itself, so it cannot hold a share. Only the bound on all counts it.
  ovl::platform::UserShares::Bounds b = bounds;
  if (!owner) {
    b.perUser = b.total;
    b.rootExempt = false;
  }
  const uid_t who = owner.value_or(kUnknownUser);
  using Verdict = ovl::platform::UserShares::Verdict;
  const Verdict verdict = shares.take(who, b);
  if (verdict == Verdict::Taken) {
    conn->uid = who;
    conn->shares = &shares;
    return true;
  }
  // Refused at once rather than left waiting: the client learns it is not served. One line per
  // user and interval, however many connections it tries.
  std::uint64_t held = 0;
  if (shares.logDue(who, held)) {
    char more[64] = "";
    if (held > 0) std::snprintf(more, sizeof more, " (%llu more refused since)", static_cast<unsigned long long>(held));
    if (verdict == Verdict::ShareTaken)
      writeLog(3, "Local clients of user %u up to %zu: further connections of this user are refused%s.",
               static_cast<unsigned>(who), shares.connectionsOf(who), more);
    else
      writeLog(3, "Local clients up to %zu: further connections are refused. Refused: user %s%s.",
               shares.connections(), userName(who).c_str(), more);
  }
  return false;
}

void Server::Impl::handleAccept(const error_code& ec, const std::shared_ptr<LocalConnection>& conn) {
  if (stopping) return;
  if (ec) {
    acceptFailed(ec);
    return;
  }
  acceptFailing = false;
  acceptBackoff = std::chrono::milliseconds(0);
  if (!admit(conn)) {
    error_code ignored;
    conn->socket.close(ignored);
    startAccept();
    return;
  }
  // Nothing is logged here: the connection's one line is written when it ends.
  conn->accepted = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    socketMap.emplace(conn, socketCount.fetch_add(1) + 1);
  }
  startIdleTimer(conn);
  startRead(conn);
  startAccept();
}

void Server::Impl::startIdleTimer(const std::shared_ptr<LocalConnection>& conn) {
  conn->idleTimer.expires_after(settings.idleTimeout);
  conn->idleTimer.async_wait([this, conn](const error_code& ec) {
    if (ec || stopping || conn->messages > 0) return;
    char reason[96];
    std::snprintf(reason, sizeof reason, "no message within %lld ms of its accept",
                  static_cast<long long>(settings.idleTimeout.count()));
    closeConnection(conn, reason, 3);
  });
}

void Server::Impl::heldLines() {
  if (flushArmed.exchange(true)) return;
  asio::post(io, [this] {
    flushTimer.expires_after(settings.logInterval);
    flushTimer.async_wait([this](const error_code& ec) {
      flushArmed = false;
      if (!ec && !stopping) flushLogs();
    });
  });
}

void Server::Impl::flushLogs() {
  for (LimitedLog* l : {&closeLog, &replyLog, &replyErrorLog, &framingLog}) l->flush();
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

void Server::Impl::closeConnection(const std::shared_ptr<LocalConnection>& conn, std::string reason, int level) {
  if (conn->closeReason.empty() && !reason.empty()) {
    conn->closeReason = std::move(reason);
    conn->closeLevel = level;
  }
  conn->idleTimer.cancel();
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
    bool closed;
    {
      std::lock_guard<std::mutex> lock(conn->replyMutex);
      if (!conn->replies.empty()) {
        conn->replyBytes -= conn->replies.front().size();
        conn->replies.pop_front();
      }
      closed = conn->closed;
    }
    // Cut off by the connection's end, which has its own line.
    if (ec && closed) return;
    if (ec) {
      if (!replyErrorLog.write(4, "Send to local client, %s", ec.message().c_str())) heldLines();
      closeConnection(conn, "the reply could not be sent", 4);
      return;
    }
    if (!replyLog.write(2, "Send sync msg to Client, socketNo=%d, len=%d", numberOf(conn), static_cast<int>(n)))
      heldLines();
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
    bool written = true;
    if (piece.kind == MessageFramer::Kind::Overflow) {
      written = framingLog.write(4, "Parse Log Message Error: message longer than %zu bytes dropped, socketNo=%d",
                                 settings.maxPending, number);
    } else if (piece.kind == MessageFramer::Kind::TooDeep) {
      written = framingLog.write(
          4, "Parse Log Message Error: message nested deeper than %zu levels dropped, socketNo=%d", kMaxJsonDepth,
          number);
    } else {
      // Stray text goes to the parser too, which rejects it with its own log line.
      owner->pushMsgNode(std::move(piece.text), number);
    }
    if (!written) heldLines();
  }
}

void Server::Impl::handleRead(const error_code& ec, std::size_t bytes,
                              const std::shared_ptr<LocalConnection>& conn) {
  if (stopping) return;
  if (ec) {
    // The connection is over: its descriptor and its place in its user's share go now, not when
    // the last handler that holds it has run.
    conn->idleTimer.cancel();
    {
      std::lock_guard<std::mutex> lock(conn->replyMutex);
      conn->closed = true;
    }
    error_code ignored;
    conn->socket.close(ignored);
    if (conn->shares) std::exchange(conn->shares, nullptr)->release(conn->uid);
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
    // The connection's one line: how it ended and what it carried. An orderly close is the normal
    // end of a client, not an error.
    const bool byServer = !conn->closeReason.empty();
    const int level = byServer ? conn->closeLevel : ec == asio::error::eof ? 2 : 4;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - conn->accepted).count();
    if (!closeLog.write(level, "%s%s; DEL Sock [%d] from Sock NO. map (user %s, %llu messages, %llu bytes, %lld s)",
                        "local client disconnected: ", byServer ? conn->closeReason.c_str() : ec.message().c_str(),
                        number, userName(conn->uid).c_str(), static_cast<unsigned long long>(conn->messages),
                        static_cast<unsigned long long>(conn->bytes), static_cast<long long>(seconds)))
      heldLines();
    std::vector<MessageFramer::Piece> pieces;
    conn->framer.finish(pieces);
    deliver(pieces, number);
    owner->pushMsgNode(std::string(), number);
    return;
  }
  const int number = numberOf(conn);
  if (number < 0) return;  // removed meanwhile: let the connection go
  conn->bytes += bytes;
  std::vector<MessageFramer::Piece> pieces;
  conn->framer.feed(conn->buffer.data(), bytes, pieces);
  for (const auto& piece : pieces) conn->messages += piece.kind == MessageFramer::Kind::Message;
  if (conn->messages > 0) conn->idleTimer.cancel();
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
  if (const auto files = ovl::platform::openFileLimit()) {
    std::size_t usable = *files > settings.reservedDescriptors ? *files - settings.reservedDescriptors : 1;
    limit = std::min(limit, usable);
  }
  connectionLimit = std::max<std::size_t>(limit, 1);
  bounds.total = connectionLimit;
  bounds.perUser = std::min(settings.maxConnectionsPerUser, bounds.total);
  bounds.rootExempt = true;
  bounds.rootReserve = std::min(settings.rootReserve, bounds.total / 2);
  acceptFailing = false;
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
    flushTimer.cancel();
    flushArmed = false;
    for (const auto& conn : open) {
      {
        std::lock_guard<std::mutex> lock(conn->replyMutex);
        conn->closed = true;
      }
      conn->idleTimer.cancel();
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
  flushLogs();
  for (const auto& [uid, held] : shares.takeHeld())
    writeLog(3, "Local clients of user %s: %llu more connections refused.", userName(uid).c_str(),
             static_cast<unsigned long long>(held));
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
  if (!dropped) return;
  if (!impl_->closeLog.write(2, "%s%d%s", "DEL Sock [", socketNo, "] from Sock NO. map")) impl_->heldLines();
  // Forgotten, it would read no more: let it go now rather than at its next read.
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, dropped] {
    if (!impl->stopping) impl->closeConnection(dropped);
  });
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
    if (!impl_->replyErrorLog.write(4, "Can't find socket Id, %d", socketNo)) impl_->heldLines();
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
  Impl* impl = impl_.get();
  if (closed) {
    if (!impl->replyErrorLog.write(4, "Send to local client, %s", "the connection is closed")) impl->heldLines();
    return -1;
  }
  if (backedUp) {
    if (!impl->replyErrorLog.write(4, "Send to local client, replies backed up (socketNo=%d); connection closed",
                                   socketNo))
      impl->heldLines();
    asio::post(impl->io, [impl, conn] {
      if (!impl->stopping) impl->closeConnection(conn, "its replies backed up", 4);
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

std::size_t Server::connectionsOf(std::uint32_t uid) const { return impl_->shares.connectionsOf(static_cast<uid_t>(uid)); }

}  // namespace ZEL
