// What ovl-statsd's listeners share: a reply as a handler gives it, the bounds of a listener, and
// a listener that accepts up to its bound of connections, at most a share of them from one peer,
// and reads request after request on each (keep-alive), handing every one to its handler. The
// I/O threads of the program run it; each connection is a strand of its own.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "peers/statsd/RateLog.h"
#include "platform/core/usershare.h"

namespace statsd {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Reply {
  enum class Mode { Normal, NoReply, CloseAfterHeaders };
  Response res;
  Mode mode = Mode::Normal;
  std::chrono::milliseconds delay{0};
};

struct Limits {
  // Sized for a fleet: thousands of machines keep a connection open between their posts.
  std::size_t maxConnections = 16384;
  // Of them, what one peer may hold: a local user (told by the owner of its socket) or a remote
  // address, which may be an office behind one router.
  std::size_t maxPerPeer = 64;
  // A message of 40 actions, each with a name and data of 2 KiB, written with the wide writer's
  // escapes (twice the UTF-8 size of most scripts) and enciphered as hexadecimal (twice again),
  // is about 660 KiB.
  std::size_t maxBody = 1 << 20;
  std::size_t maxHeader = 16 << 10;
  std::chrono::seconds idle{60};  // for a whole request to arrive, or an answer to be taken
  int messagesPerPage = 1000;
  // Root's connections are bounded by maxConnections alone, and the other peers together leave
  // this many free for root (its client is the service); none: a quarter of maxConnections.
  std::optional<std::size_t> rootReserve;
};

Reply textReply(http::status status, const std::string& body);

inline std::string_view headerOf(const Request& req, http::field field) {
  const auto v = req[field];
  return {v.data(), v.size()};
}

// The connections open at a listener, in all and by peer (see peerOf). Shared with the
// connections, which may end after their listener.
using ConnectionTable = ovl::platform::ConnectionShares<std::string>;

class HttpHost {
 public:
  HttpHost(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen, Limits limits, const char* name,
           RateLog& log);
  virtual ~HttpHost() = default;
  HttpHost(const HttpHost&) = delete;
  HttpHost& operator=(const HttpHost&) = delete;

  unsigned short port() const { return m_port; }
  void stop();

  // Takes the reply of a request, from any thread; the connection sends it on its own strand.
  using Answer = std::function<void(Reply)>;
  // Answers one request that arrived on a connection: at once, or later through answer. req is
  // valid only until the call returns.
  virtual void handle(const Request& req, std::uint64_t connection, Answer answer) { answer(handle(req, connection)); }
  // Answers a request whose header or body was over the limit, or that could not be read.
  virtual void refuse(const Request& req, std::uint64_t connection, http::status status, const char* why,
                      Answer answer) {
    answer(refuse(req, connection, status, why));
  }
  // The same for a host that answers at once.
  virtual Reply handle(const Request&, std::uint64_t) { return textReply(http::status::internal_server_error, "\n"); }
  virtual Reply refuse(const Request&, std::uint64_t, http::status status, const char* why) {
    return textReply(status, std::string(why) + "\n");
  }

  const Limits& limits() const { return m_limits; }
  RateLog& log() { return m_log; }

 protected:
  // Starts accepting; a derived class calls it once it is whole.
  void accept();

 private:
  boost::asio::io_context& m_io;
  boost::asio::ip::tcp::acceptor m_acceptor;  // on a strand of its own
  unsigned short m_port = 0;
  Limits m_limits;
  const char* m_name;
  RateLog& m_log;
  ConnectionTable::Bounds m_bounds;
  std::shared_ptr<ConnectionTable> m_table;
  std::uint64_t m_connections = 0;
};

}  // namespace statsd
