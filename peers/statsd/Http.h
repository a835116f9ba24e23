// What ovl-statsd's listeners share: a reply as a handler gives it, the bounds of a listener, and
// a listener that accepts up to its bound of connections and reads request after request on each,
// handing every one to its handler. All of it runs on the one I/O thread of the program.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>  // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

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
  std::size_t maxBody = 1 << 20;
  std::size_t maxHeader = 16 << 10;
  std::chrono::seconds idle{60};
  int messagesPerPage = 1000;
};

Reply textReply(http::status status, const std::string& body);

class HttpHost {
 public:
  HttpHost(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen, Limits limits, const char* name);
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
  void sessionEnded() { --m_sessions; }

 protected:
  // Starts accepting; a derived class calls it once it is whole.
  void accept();

 private:
  boost::asio::ip::tcp::acceptor m_acceptor;
  unsigned short m_port = 0;
  Limits m_limits;
  const char* m_name;
  std::size_t m_sessions = 0;
  std::uint64_t m_connections = 0;
};

}  // namespace statsd
