// ovl-statsd's page for people: on a listener of its own, GET / shows the applications that
// reported, their events and actions over time, the machines that described themselves and the
// last messages received. Everything taken from a message is escaped: reporters are outside input.
// What the messages say (their texts and the machines' descriptions) is shown only to a request
// with the admin token, or to everyone when the page is public; the rest is counts.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "peers/statsd/Http.h"
#include "peers/statsd/Store.h"

namespace statsd {

struct PageLimits {
  int apps = 100;
  int machines = 20;
  int messages = 20;
  std::size_t messageBytes = 4096;  // of each message shown
  int buckets = 40;                 // slices of time in a plot
};

// Text made safe for HTML content and attribute values.
std::string htmlEscape(const std::string& text);

// The whole page as the store holds it now; with secrets, the texts of messages and descriptions.
std::string renderPage(Store& store, std::time_t now, bool secrets, const PageLimits& limits = PageLimits{});

class PageServer : public HttpHost {
 public:
  // A reader's connections are few and carry no bodies.
  static Limits defaultLimits() { return Limits{16, 4, 0, 8 << 10, std::chrono::seconds(30), 0, std::nullopt}; }

  // token: what a request sends as "Authorization: Bearer TOKEN" to see the texts; open: shown to all.
  PageServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen, Store& store,
             std::string token, bool open, RateLog& log, Limits limits = defaultLimits());
  Reply handle(const Request& req, std::uint64_t connection) override;
  Reply refuse(const Request& req, std::uint64_t connection, http::status status, const char* why) override;

 private:
  Reply finish(const Request& req, std::uint64_t connection, Reply reply, const char* why = "");
  Store& m_store;
  std::string m_token;
  bool m_open;
};

}  // namespace statsd
