// ovl-statsd's page for people: on a listener of its own, GET / shows the applications that
// reported (a row for each machine), their events and actions over time, the machines, the posts
// it refused and the last messages received, within the filter of its query; /machine/N is the
// page of one machine, /export.csv and /export.json give a view's rows, and /metrics the counters. Everything taken from a message is escaped: reporters are outside input.
// What the messages say (their texts and the machines' descriptions) is shown only to a request
// with the admin token, or to everyone when the page is public; the rest is counts.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "peers/statsd/Http.h"
#include "peers/statsd/Metrics.h"
#include "peers/statsd/Query.h"
#include "peers/statsd/Store.h"

namespace statsd {

struct PageLimits {
  int apps = 100;
  int machines = 20;
  int messages = 20;
  int refused = 20;
  int exportRows = 1000;  // of a view in an export
  std::size_t messageBytes = 4096;  // of each message shown
  int buckets = 40;                 // slices of time in a plot
};

// Text made safe for HTML content and attribute values.
std::string htmlEscape(const std::string& text);

// The whole page as the store holds it now, within the query's filter; with secrets, the texts of
// messages and descriptions. machinePage: the page of the query's machine.
std::string renderPage(Store& store, Metrics& metrics, std::time_t now, bool secrets, const PageQuery& query,
                       bool machinePage = false, const PageLimits& limits = PageLimits{});

class PageServer : public HttpHost {
 public:
  // A reader's connections are few and carry no bodies.
  static Limits defaultLimits() { return Limits{16, 4, 0, 8 << 10, std::chrono::seconds(30), 0, std::nullopt}; }

  // token: what a request sends as "Authorization: Bearer TOKEN" to see the texts; open: shown to all.
  PageServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen, Store& store,
             std::string token, bool open, RateLog& log, Metrics& metrics, Limits limits = defaultLimits());
  Reply handle(const Request& req, std::uint64_t connection) override;
  Reply refuse(const Request& req, std::uint64_t connection, http::status status, const char* why) override;

 private:
  Reply finish(const Request& req, std::uint64_t connection, Reply reply, const char* why = "");
  Store& m_store;
  Metrics& m_metrics;
  std::string m_token;
  bool m_open;
};

}  // namespace statsd
