#include "logserver/Server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <utility>  // before Asio: its coroutine header needs std::exchange
#include <boost/asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/core/threads.h"
#include "logserver/MessageFramer.h"
#include "platform/registry/registry.h"
#include "service/log/servicelog.h"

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
  // Serialises replies with each other and with the close in stop(), so a reply never writes to
  // a descriptor number that has been closed (and perhaps reused).
  std::mutex sendMutex;
  int fd = -1;
  bool closed = false;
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
  void deliver(const std::vector<MessageFramer::Piece>& pieces, int number);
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

void Server::Impl::run() {
  if (!openAcceptor()) {
    signalReady();
    return;
  }
  try {
    acceptor->set_option(asio::socket_base::enable_connection_aborted(true));
    startAccept();
    writeLog(2, "%s", "Local Server started.");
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

void Server::Impl::handleAccept(const error_code& ec, const std::shared_ptr<LocalConnection>& conn) {
  if (stopping) return;
  if (ec) {
    writeLog(4, "%s%s", "accept error: ", ec.message().c_str());
  } else {
    writeLog(2, "%s", "local client accepted.");
    conn->fd = conn->socket.native_handle();
    int number;
    {
      std::lock_guard<std::mutex> lock(mutex);
      number = socketCount.fetch_add(1) + 1;
      socketMap.emplace(conn, number);
    }
    if (number >= settings.acceptWarn) writeLog(3, "%s%d", "Total socket accept up to: ", number);
    startRead(conn);
  }
  startAccept();
}

void Server::Impl::startRead(const std::shared_ptr<LocalConnection>& conn) {
  conn->socket.async_read_some(
      asio::buffer(conn->buffer.data(), settings.readSize),
      [this, conn](const error_code& ec, std::size_t bytes) { handleRead(ec, bytes, conn); });
}

int Server::Impl::numberOf(const std::shared_ptr<LocalConnection>& conn) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = socketMap.find(conn);
  return it == socketMap.end() ? -1 : it->second;
}

void Server::Impl::deliver(const std::vector<MessageFramer::Piece>& pieces, int number) {
  for (const auto& piece : pieces) {
    if (piece.kind == MessageFramer::Kind::Overflow) {
      writeLog(4, "Parse Log Message Error: message longer than %zu bytes dropped, socketNo=%d",
               settings.maxPending, number);
    } else {
      // Stray text goes to the parser too, which rejects it with its own log line.
      owner->pushMsgNode(piece.text, number);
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
  writeLog(2, "%s%d%s", "read ", static_cast<int>(bytes), " bytes from local client.");
  const int number = numberOf(conn);
  if (number < 0) return;  // removed meanwhile: let the connection go
  std::vector<MessageFramer::Piece> pieces;
  conn->framer.feed(conn->buffer.data(), bytes, pieces);
  deliver(pieces, number);
  startRead(conn);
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
    if (acceptor) acceptor->close(ec);
    std::vector<std::shared_ptr<LocalConnection>> open;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& entry : socketMap) open.push_back(entry.first);
    }
    for (const auto& conn : open) {
      std::lock_guard<std::mutex> sendLock(conn->sendMutex);
      conn->closed = true;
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
  std::lock_guard<std::mutex> sendLock(conn->sendMutex);
  // The socket is written directly, not through the I/O loop that has a read pending on it:
  // the reply is sent from this thread, bounded by the send time-out.
  int error = conn->closed ? EBADF : 0;
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + impl_->settings.sendTimeout;
  while (error == 0 && sent < text.size()) {
    ssize_t n = ::send(conn->fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error = ETIMEDOUT;
        break;
      }
      pollfd p{conn->fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) error = errno;
      continue;
    }
    error = n < 0 ? errno : EPIPE;
  }
  if (error != 0) {
    writeLog(4, "Send to local client, %s", std::system_category().message(error).c_str());
    // The pending read then ends with an error on the server thread, which drops the connection.
    if (!conn->closed) ::shutdown(conn->fd, SHUT_RDWR);
    return -1;
  }
  writeLog(2, "Send sync msg to Client, socketNo=%d, len=%d", socketNo, static_cast<int>(sent));
  return static_cast<int>(sent);
}

}  // namespace ZEL
