// The HTTP client over WinHTTP against a loopback server of the case's own that answers each request
// as the case says: statuses, redirects, long replies, and a server that never answers.
#include <winsock2.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/log_root_test.h"
#include "tests/harness/sockets.h"
#include "upload/HttpClient.h"

using ZEL::HttpClient;

namespace {

struct Request {
  std::string head;  // request line and headers
  std::string body;
};

// One request per connection; reply(n, request) gives the whole reply to the n-th request (from 0),
// or "" to keep the connection open without a word until the server goes.
class ScriptedServer {
 public:
  using Reply = std::function<std::string(int, const Request&)>;
  explicit ScriptedServer(Reply reply) : reply_(std::move(reply)) {
    listener_ = ovltest::listenLoopback(8, port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    ovltest::closeSocket(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  std::uint16_t port = 0;

 private:
  void serve() {
    for (int n = 0;; ++n) {
      const int c = static_cast<int>(::accept(static_cast<SOCKET>(listener_), nullptr, nullptr));
      if (c < 0) return;
      Request r;
      std::string in;
      char buf[4096];
      std::size_t end = std::string::npos;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const int got = ::recv(static_cast<SOCKET>(c), buf, sizeof buf, 0);
        if (got <= 0) break;
        in.append(buf, got);
      }
      if (end == std::string::npos) {
        ovltest::closeSocket(c);
        continue;
      }
      r.head = in.substr(0, end);
      std::size_t length = 0;
      const auto at = r.head.find("Content-Length: ");
      if (at != std::string::npos) length = std::stoul(r.head.substr(at + 16));
      r.body = in.substr(end + 4);
      while (r.body.size() < length) {
        const int got = ::recv(static_cast<SOCKET>(c), buf, sizeof buf, 0);
        if (got <= 0) break;
        r.body.append(buf, got);
      }
      {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(r);
      }
      const std::string out = reply_(n, r);
      if (out.empty()) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        for (std::size_t sent = 0; sent < out.size();) {
          const long k = ovltest::sendSome(c, out.data() + sent, out.size() - sent);
          if (k <= 0) break;
          sent += static_cast<std::size_t>(k);
        }
      }
      ovltest::shutdownSocket(c);
      ovltest::closeSocket(c);
    }
  }

  Reply reply_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<Request> requests_;
};

std::string reply(int status, const std::string& body = "", const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

class WinHttp : public ovltest::LogRootTest {};

TEST_F(WinHttp, A2xxPostSucceedsWithItsBodyAndHeaders) {
  ScriptedServer server([](int, const Request&) { return reply(200, "ok"); });
  HttpClient http({server.url(), 0});
  ASSERT_TRUE(http.post("payload=1"));
  const auto r = server.requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].head.rfind("POST /v2/do HTTP/1.1", 0), 0u) << r[0].head;
  EXPECT_NE(r[0].head.find("Content-Type: text/plain"), std::string::npos);
  EXPECT_EQ(r[0].body, "payload=1");
}

TEST_F(WinHttp, EveryRequestFailsUnlessTheStatusIs2xx) {
  ScriptedServer server([](int, const Request&) { return reply(500, "no"); });
  HttpClient http({server.url(), 0});
  std::string out = "kept";
  EXPECT_FALSE(http.post("x"));
  EXPECT_FALSE(http.probe());
  EXPECT_FALSE(http.get(http.strategyEndpoint(), out));
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(logCount(4, "HTTP ERROR: status 500."), 3);
}

TEST_F(WinHttp, ARedirectToTheServerItselfIsFollowedAsAPost) {
  ScriptedServer* self = nullptr;
  ScriptedServer server([&](int n, const Request&) {
    return n == 0 ? reply(307, "", "Location: " + self->url() + "/v2/moved\r\n") : reply(200);
  });
  self = &server;
  HttpClient http({server.url(), 0});
  ASSERT_TRUE(http.post("again"));
  const auto r = server.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].head.rfind("POST /v2/moved HTTP/1.1", 0), 0u) << r[1].head;
  EXPECT_EQ(r[1].body, "again");
  EXPECT_TRUE(logHasPrefix(3, "HTTP redirect 307 to [http://127.0.0.1:"));
}

TEST_F(WinHttp, ARedirectElsewhereIsRefused) {
  ScriptedServer other([](int, const Request&) { return reply(200); });
  ScriptedServer server([&](int, const Request&) { return reply(302, "", "Location: " + other.url() + "/v2/do\r\n"); });
  HttpClient http({server.url(), 0});
  EXPECT_FALSE(http.post("x"));
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(logHasPrefix(4, "HTTP redirect 302 to [" + other.url() + "/v2/do] refused: not the statistics server."));
}

TEST_F(WinHttp, StrategyRepliesAreKeptWholeUpToTheirBound) {
  const std::string body(1000, 's');
  ScriptedServer server([&](int, const Request&) { return reply(200, body); });
  ZEL::HttpLimits limits;
  limits.strategyReply = 1000;
  HttpClient http({server.url(), 0}, limits);
  std::string out;
  ASSERT_TRUE(http.get(http.strategyEndpoint(), out));
  EXPECT_EQ(out, body);
  limits.strategyReply = 999;
  HttpClient tight({server.url(), 0}, limits);
  EXPECT_FALSE(tight.get(tight.strategyEndpoint(), out));
  EXPECT_TRUE(logHas(4, "CURL ERROR: write buffer is too small."));
}

TEST_F(WinHttp, StopEndsARequestThatIsNeverAnswered) {
  ScriptedServer server([](int, const Request&) { return std::string(); });
  ZEL::HttpLimits limits;
  limits.transfer = std::chrono::seconds(3);  // bounds the call where closing it does not end it
  HttpClient http({server.url(), 0}, limits);
  std::thread stopper([&] {
    ovltest::waitFor([&] { return !server.requests().empty(); });
    http.stop();
  });
  std::string out;
  EXPECT_FALSE(http.get(http.strategyEndpoint(), out));
  stopper.join();
  EXPECT_TRUE(logHas(2, "HTTP request stopped."));
  EXPECT_FALSE(http.post("after the stop"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(WinHttp, TheTransferLimitEndsAReplyThatNeverComes) {
  ScriptedServer server([](int, const Request&) { return std::string(); });
  ZEL::HttpLimits limits;
  limits.transfer = std::chrono::milliseconds(300);
  HttpClient http({server.url(), 0}, limits);
  EXPECT_FALSE(http.probe());
  EXPECT_TRUE(logHasPrefix(4, "CURL ERROR: "));
  EXPECT_FALSE(logHas(2, "HTTP request stopped."));
}

}  // namespace
