// What ovl-statsd's listeners share: a reply as a handler gives it, the bounds of a listener, and
// a listener that accepts up to its bound of connections, at most a share of them from one peer,
// and reads request after request on each, handing every one to its handler. All of it runs on
// the one I/O thread of the program.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  std::size_t maxConnections = 64;
  // Of them, what one peer may hold: a local user (told by the owner of its socket) or a remote address.
  std::size_t maxPerPeer = 8;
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

  // Answers one request that arrived on a connection.
  virtual Reply handle(const Request& req, std::uint64_t connection) = 0;
  // Answers a request whose header or body was over the limit, or that could not be read.
  virtual Reply refuse(const Request& req, std::uint64_t connection, http::status status, const char* why) = 0;

  const Limits& limits() const { return m_limits; }
  RateLog& log() { return m_log; }

 protected:
  // Starts accepting; a derived class calls it once it is whole.
  void accept();

 private:
  boost::asio::ip::tcp::acceptor m_acceptor;
  unsigned short m_port = 0;
  Limits m_limits;
  const char* m_name;
  RateLog& m_log;
  ConnectionTable::Bounds m_bounds;
  std::shared_ptr<ConnectionTable> m_table;
  std::uint64_t m_connections = 0;
};

}  // namespace statsd
