// ovl-statsd's HTTP server: the upload and strategy endpoints of the statistics server, and an
// admin interface under /_admin when it is enabled, for requests that carry the admin token. The
// I/O threads parse and decipher; every request is recorded through the committer and answered
// once its record (and message) has committed. The configuration it answers with is the store's,
// so that every server on one store answers alike.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "peers/statsd/Committer.h"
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
  // How long a configuration read from the store is answered with before it is read again.
  static constexpr std::chrono::seconds kConfigAge{1};

  Server(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen, Store& store,
         Committer& committer, bool admin, std::string token, RateLog& log, Metrics& metrics, Limits limits = Limits{});
  void handle(const Request& req, std::uint64_t connection, Answer answer) override;
  void refuse(const Request& req, std::uint64_t connection, http::status status, const char* why,
              Answer answer) override;

 private:
  // What a request comes to before its record is written: the reply, the note of the log line,
  // and the message to store with it.
  struct Outcome {
    Reply reply;
    std::string note;
    std::optional<MessageRecord> message;
    std::vector<ActionRecord> actions;
  };
  // What the log line and the reply need of a request, once the request itself is gone.
  struct Seen {
    std::uint64_t connection = 0;
    std::string method, target;
    unsigned version = 11;
    bool head = false, keepAlive = false;
    bool refusable = false;  // a POST of /v2/do, whose 4xx is kept for the page
    std::string body;        // of such a post, its first bytes
    std::int64_t bodyBytes = 0;
  };
  // Counts a post answered with a 4xx, and keeps it for the page while the budget lasts.
  void keepRefused(const Seen& seen, std::int64_t requestId, int status, const std::string& note);
  Outcome answer(const Request& req);
  void upload(const Request& req, Outcome& out);
  Reply strategy(const std::string& query, const Fault* fault, std::string& note);
  Reply adminRequest(const Request& req, const std::string& path, const std::string& query, std::string& note);
  // Writes the request's record (and message) and answers once it has committed.
  void commit(const Request& req, std::uint64_t connection, Outcome out, Answer answer);
  Reply finish(const Seen& seen, Reply reply, const std::string& note);
  // The configuration to answer with; fresh: read from the store now.
  std::shared_ptr<const Config> config(bool fresh = false);

  Store& m_store;
  Committer& m_committer;
  Faults m_faults;
  AesCipher m_cipher;
  bool m_admin;
  std::string m_token;
  Metrics& m_metrics;
  RefusalBudget m_refusals;
  std::mutex m_configLock;
  std::shared_ptr<const Config> m_config;
  std::int64_t m_configVersion = -1;
  std::chrono::steady_clock::time_point m_configRead{};
};

}  // namespace statsd
