// HttpClient against statistics servers that misbehave on purpose: replies without end or far
// beyond their bound, a server that never answers while the service stops, and redirects to
// somewhere else than the server itself.
#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/log_root_test.h"
#include "tests/upload/hostile_http.h"
#include "upload/HttpClient.h"

using ovltest::HostileHttp;
using ZEL::HttpClient;
using ZEL::HttpLimits;

namespace {

const std::string kBody = R"({"msg_type": "3", "app_name": "NoId", "timestamp": "1"})";

enum class Request { Probe, Post, Get };
const Request kRequests[] = {Request::Probe, Request::Post, Request::Get};
const char* name(Request r) { return r == Request::Probe ? "probe" : r == Request::Post ? "post" : "get"; }

std::string curlText(CURLcode code) { return std::string("CURL ERROR: ") + curl_easy_strerror(code); }

class HostileServer : public ovltest::LogRootTest {
 protected:
  static bool call(HttpClient& http, Request r, std::string* out = nullptr) {
    std::string reply;
    switch (r) {
      case Request::Probe:
        return http.probe();
      case Request::Post:
        return http.post(kBody);
      case Request::Get:
        if (!http.get(http.strategyEndpoint() + "?type=103", reply)) return false;
        if (out) *out = reply;
        return true;
    }
    return false;
  }
  void clearLog() {
    resetServiceLogForTest();
    std::filesystem::remove(serviceLog());
  }
};

// One reply that never ends or says it is huge: each request ends as soon as its bound is passed,
// so the server gets to send little more than what the sockets hold, however long the time limit.
TEST_F(HostileServer, RepliesBeyondTheirBoundEndTheRequestAsAFailure) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "1000\r\n" + std::string(4096, 'x') + "\r\n";
  struct Case {
    const char* what;
    std::string start;   // sent once
    std::string piece;   // then sent until the client goes
    bool probeSucceeds;  // a HEAD reply has no body to read
    bool bodyBound;      // our bound ends it (else libcurl's own bound of the headers)
    CURLcode code;       // the request's end
  } cases[] = {
      {"endless chunked body", chunked, chunk, true, true, CURLE_WRITE_ERROR},
      {"20 GB body", "HTTP/1.1 200 OK\r\nContent-Length: 21474836480\r\n\r\n", std::string(4096, 'x'), true, true,
       CURLE_WRITE_ERROR},
      {"endless body until the connection closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       std::string(4096, 'x'), true, true, CURLE_WRITE_ERROR},
      {"endless chunk extension", chunked + "1;", std::string(4096, 'e'), true, true, CURLE_ABORTED_BY_CALLBACK},
      {"endless header", "HTTP/1.1 200 OK\r\n", "X-Pad: " + std::string(100, 'p') + "\r\n", false, false,
       CURLE_RECV_ERROR},
      {"endless interim replies", "", "HTTP/1.1 100 Continue\r\n\r\n", false, false, CURLE_RECV_ERROR},
  };
  // A time limit that would let gigabytes through on loopback.
  const HttpLimits limits{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)};
  constexpr std::int64_t kFarLessThanTheTimeLimitAllows = 32 << 20;
  for (const Case& c : cases) {
    for (Request r : kRequests) {
      SCOPED_TRACE(std::string(c.what) + ", " + name(r));
      clearLog();
      HostileHttp server([&](HostileHttp::Conn& conn) {
        if (conn.send(c.start)) conn.sendForever(c.piece);
        conn.close();
      });
      HttpClient http({server.url(), 0}, limits);
      const bool ok = call(http, r);
      EXPECT_EQ(ok, r == Request::Probe && c.probeSucceeds) << log();
      if (!ok) {
        EXPECT_EQ(logHas(4, r == Request::Get ? "CURL ERROR: write buffer is too small."
                                              : "CURL ERROR: reply is too large."),
                  c.bodyBound)
            << log();
        EXPECT_TRUE(logHas(4, curlText(c.code))) << log();
      }
      EXPECT_FALSE(logHas(4, curlText(CURLE_OPERATION_TIMEDOUT))) << log();
      EXPECT_LT(server.bytesSent(), kFarLessThanTheTimeLimitAllows);
    }
  }
}

// The bounds themselves: a body of exactly the bound is taken, one byte more is not.
TEST_F(HostileServer, ABodyOfExactlyItsBoundIsTaken) {
  HttpLimits limits;
  limits.discardedReply = 1000;
  limits.strategyReply = 500;
  for (Request r : {Request::Post, Request::Get}) {
    const std::size_t bound = r == Request::Post ? limits.discardedReply : limits.strategyReply;
    for (std::size_t size : {bound, bound + 1}) {
      SCOPED_TRACE(std::string(name(r)) + " of " + std::to_string(size));
      HostileHttp server([&](HostileHttp::Conn& conn) { conn.reply(200, std::string(size, 'y')); });
      HttpClient http({server.url(), 0}, limits);
      std::string out;
      EXPECT_EQ(call(http, r, &out), size == bound);
      if (r == Request::Get && size == bound) {
        EXPECT_EQ(out, std::string(size, 'y'));
      }
    }
  }
}

// The service's stop ends a request that the server holds up long before the time limit would:
// a probe or a get at once, a post after its short grace; nothing goes out after it.
TEST_F(HostileServer, AStopEndsAHeldUpRequestAndEveryLaterOne) {
  for (Request r : kRequests) {
    SCOPED_TRACE(name(r));
    clearLog();
    HostileHttp server([](HostileHttp::Conn& conn) { conn.waitForClose(); });
    HttpClient http({server.url(), 0});  // the service's own time limit
    bool ok = true;
    std::thread caller([&] { ok = call(http, r); });
    ASSERT_TRUE(ovltest::waitFor([&] { return server.requestCount() == 1; }));
    http.stop();
    caller.join();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(logHas(2, "HTTP request stopped.")) << log();
    EXPECT_FALSE(logHas(4, curlText(CURLE_OPERATION_TIMEDOUT))) << log();
    EXPECT_TRUE(ovltest::waitFor([&] { return server.closedByClient() == 1; }));
    EXPECT_FALSE(call(http, r));
    EXPECT_EQ(logCount(2, "HTTP request stopped."), 2);
    EXPECT_EQ(server.requestCount(), 1u);
  }
}

// A post whose answer comes soon after the stop still counts: the server has its rows, and only
// the answer lets them be deleted instead of sent again. A probe or get is not waited for.
TEST_F(HostileServer, APostAnsweredWithinTheStopGraceSucceeds) {
  for (Request r : kRequests) {
    SCOPED_TRACE(name(r));
    std::atomic<bool> stopped{false};
    HostileHttp server([&](HostileHttp::Conn& conn) {
      ovltest::waitFor([&] { return stopped.load(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      conn.reply(200, "ok");
    });
    HttpLimits limits;
    limits.stopGrace = std::chrono::seconds(5);
    HttpClient http({server.url(), 0}, limits);
    bool ok = false;
    std::thread caller([&] { ok = call(http, r); });
    ASSERT_TRUE(ovltest::waitFor([&] { return server.requestCount() == 1; }));
    http.stop();
    stopped.store(true);
    caller.join();
    EXPECT_EQ(ok, r == Request::Post) << log();
  }
}

// Only a 2xx reply makes a request succeed, whichever request it is; a redirect to the server
// itself counts by the reply it leads to. Any other status fails with its line in the log, and a
// failed get leaves its out text alone.
TEST_F(HostileServer, OnlyA2xxReplyIsASuccess) {
  struct Case {
    const char* what;
    int status;        // of the first reply
    bool redirected;   // the first reply sends the request to "/moved", which answers 200
    bool succeeds;
  } cases[] = {
      {"200", 200, false, true},
      {"204", 204, false, true},
      {"301 to the server itself, then 200", 301, true, true},
      {"404", 404, false, false},
      {"500", 500, false, false},
  };
  for (const Case& c : cases) {
    for (Request r : kRequests) {
      SCOPED_TRACE(std::string(c.what) + ", " + name(r));
      clearLog();
      HostileHttp server([&](HostileHttp::Conn& conn) {
        if (conn.target == "/moved")
          conn.reply(200, "moved here");
        else if (c.redirected)
          conn.reply(c.status, "go away", "Location: /moved\r\n");
        else
          conn.reply(c.status, c.status == 204 ? "" : "the reply");
      });
      HttpClient http({server.url(), 0});
      std::string out = "before";
      EXPECT_EQ(call(http, r, &out), c.succeeds) << log();
      EXPECT_EQ(server.requestCount(), c.redirected ? 2u : 1u);
      if (r == Request::Get) {
        EXPECT_EQ(out, !c.succeeds ? "before" : c.redirected ? "moved here" : c.status == 204 ? "" : "the reply");
      }
      EXPECT_EQ(logHas(4, "HTTP ERROR: status " + std::to_string(c.status) + "."), !c.succeeds) << log();
    }
  }
}

// A redirect is followed only to the server's own scheme, host and port, and every redirect is
// in the log with its target; one elsewhere fails the request, and nothing reaches elsewhere.
TEST_F(HostileServer, RedirectsAreFollowedOnlyToTheServerItself) {
  HostileHttp other([](HostileHttp::Conn& conn) { conn.reply(200, "elsewhere"); });
  struct Case {
    std::string location;  // "A" stands for the server's URL, "A:" for its port, "B" for the other's URL
    int status;
    bool followed;
    std::string logged;  // the target as the log shows it
  } cases[] = {
      {"/moved?1", 307, true, "A/moved?1"},
      {"A/moved?2", 302, true, "A/moved?2"},
      {"B/v2/do", 307, false, "B/v2/do"},
      {"B/moved", 301, false, "B/moved"},
      {"http://localhost:A:/moved", 308, false, "http://localhost:A:/moved"},
      {"https://127.0.0.1:A:/moved", 303, false, "https://127.0.0.1:A:/moved"},
      {"file:///etc/passwd", 302, false, "file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    for (Request r : kRequests) {
      SCOPED_TRACE(c.location + ", " + name(r));
      clearLog();
      std::mutex lock;
      std::string location;
      HostileHttp server([&](HostileHttp::Conn& conn) {
        std::lock_guard<std::mutex> hold(lock);
        if (conn.target.rfind("/moved", 0) == 0)
          conn.reply(200, "moved here");
        else
          conn.reply(c.status, "go away", "Location: " + location + "\r\n");
      });
      auto fill = [&](std::string text) {
        for (auto [mark, value] : {std::pair<std::string, std::string>{"A:", std::to_string(server.port())},
                                   {"A", server.url()},
                                   {"B", other.url()}})
          for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), value);
        return text;
      };
      {
        std::lock_guard<std::mutex> hold(lock);
        location = fill(c.location);
      }
      HttpClient http({server.url(), 0});
      std::string out;
      EXPECT_EQ(call(http, r, &out), c.followed) << log();
      EXPECT_EQ(other.requestCount(), 0u);
      const auto seen = server.requests();
      ASSERT_EQ(seen.size(), c.followed ? 2u : 1u);
      if (c.followed) {
        const std::string method = r == Request::Probe ? "HEAD" : r == Request::Post ? "POST" : "GET";
        EXPECT_EQ(seen[1], method + " " + location.substr(location.find("/moved")));
        if (r == Request::Get) {
          EXPECT_EQ(out, "moved here");
        }
        EXPECT_TRUE(logHas(3, "HTTP redirect " + std::to_string(c.status) + " to [" + fill(c.logged) + "].")) << log();
      } else {
        EXPECT_TRUE(logHas(4, "HTTP redirect " + std::to_string(c.status) + " to [" + fill(c.logged) +
                                  "] refused: not the statistics server."))
            << log();
      }
    }
  }
}

TEST_F(HostileServer, ARedirectTargetIsCutInTheLog) {
  HostileHttp other([](HostileHttp::Conn& conn) { conn.reply(200, "elsewhere"); });
  const std::string target = other.url() + "/" + std::string(5000, 'a');
  HostileHttp server([&](HostileHttp::Conn& conn) { conn.reply(302, "", "Location: " + target + "\r\n"); });
  HttpClient http({server.url(), 0});
  EXPECT_FALSE(http.post(kBody));
  EXPECT_TRUE(logHas(4, "HTTP redirect 302 to [" + target.substr(0, HttpClient::kLoggedTarget) +
                            "...] refused: not the statistics server."))
      << log();
  EXPECT_EQ(other.requestCount(), 0u);
}

// Redirects do not stretch the time limit: it holds for the request as a whole.
TEST_F(HostileServer, RedirectsShareTheRequestsTimeLimit) {
  HostileHttp server([](HostileHttp::Conn& conn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    conn.reply(302, "", "Location: /v2/do?hop\r\n");
  });
  HttpClient http({server.url(), 0}, HttpLimits{std::chrono::milliseconds(5000), std::chrono::milliseconds(1000)});
  EXPECT_FALSE(http.post(kBody));
  EXPECT_TRUE(logHas(4, curlText(CURLE_OPERATION_TIMEDOUT))) << log();
  EXPECT_FALSE(logHas(4, curlText(CURLE_TOO_MANY_REDIRECTS))) << log();
  // Each hop takes 300 ms of the 1000.
  EXPECT_LE(server.requestCount(), 4u);
}

}  // namespace
