// ovl-statsd's HTTP server: the upload and strategy endpoints of the statistics server, and an
// admin interface under /_admin when it is enabled, for requests that carry the admin token. One
// I/O thread serves every connection.
#pragma once
#include <cstdint>
#include <string>

#include "peers/statsd/Config.h"
#include "peers/statsd/Faults.h"
#include "peers/statsd/Http.h"
#include "peers/statsd/Metrics.h"
#include "peers/statsd/Store.h"
#include "upload/AES.h"
#include "upload/HttpClient.h"

namespace statsd {

// The most of a strategy reply that the service reads.
inline constexpr std::size_t kMaxStrategyReply = ZEL::HttpLimits::kStrategyReply;

// false, with the reason, when a strategy of the configuration would not fit a reply the service reads.
bool strategiesFit(const Config& config, std::string& error);

class Server : public HttpHost {
 public:
  Server(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen, Store& store, Config config,
         bool admin, std::string token, RateLog& log, Metrics& metrics, Limits limits = Limits{});
  Reply handle(const Request& req, std::uint64_t connection) override;
  Reply refuse(const Request& req, std::uint64_t connection, http::status status, const char* why) override;

 private:
  Reply upload(const Request& req, std::int64_t requestId, std::string& note);
  Reply strategy(const std::string& query, const Fault* fault, std::string& note);
  Reply adminRequest(const Request& req, const std::string& path, const std::string& query, std::string& note);
  // Records the request (its status comes with record) and gives its id, 0 when it cannot.
  std::int64_t begin(const Request& req, std::uint64_t connection);
  Reply record(const Request& req, std::uint64_t connection, std::int64_t requestId, Reply reply,
               const std::string& note);
  // Counts a post answered with a 4xx, and keeps it for the page while the budget lasts.
  void keepRefused(const Request& req, std::int64_t requestId, int status, const std::string& note);

  Store& m_store;
  Config m_config;
  Faults m_faults;
  AesCipher m_cipher;
  bool m_admin;
  std::string m_token;
  Metrics& m_metrics;
  RefusalBudget m_refusals;
};

}  // namespace statsd
