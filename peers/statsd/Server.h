// ovl-statsd's HTTP server: the upload and strategy endpoints of the statistics server, and an
// admin interface under /_admin when it is enabled. One I/O thread serves every connection.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>  // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include "peers/statsd/Config.h"
#include "peers/statsd/Faults.h"
#include "peers/statsd/Store.h"
#include "upload/AES.h"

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

class Server {
 public:
  Server(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen, Store& store, Config config,
         bool admin, Limits limits = Limits{});
  unsigned short port() const { return m_port; }
  void stop();

  // Answers one request that arrived on a connection.
  Reply handle(const Request& req, std::uint64_t connection);
  // Answers a request whose header or body was over the limit.
  Reply refuse(const Request& req, std::uint64_t connection, http::status status, const char* why);

  const Limits& limits() const { return m_limits; }
  void sessionEnded() { --m_sessions; }

 private:
  void accept();
  Reply upload(const Request& req, std::int64_t requestId, std::string& note);
  Reply strategy(const std::string& query, const Fault* fault, std::string& note);
  Reply adminRequest(const Request& req, const std::string& path, const std::string& query, std::string& note);
  // Records the request (its status comes with record) and gives its id, 0 when it cannot.
  std::int64_t begin(const Request& req, std::uint64_t connection);
  Reply record(const Request& req, std::uint64_t connection, std::int64_t requestId, Reply reply,
               const std::string& note);

  boost::asio::ip::tcp::acceptor m_acceptor;
  unsigned short m_port = 0;
  Store& m_store;
  Config m_config;
  Faults m_faults;
  AesCipher m_cipher;
  bool m_admin;
  Limits m_limits;
  std::size_t m_sessions = 0;
  std::uint64_t m_connections = 0;
};

}  // namespace statsd
