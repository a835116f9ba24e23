// HttpClient against a real ovl-statsd and the faults it injects.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/upload/statsd_fixture.h"
#include "upload/HttpClient.h"
#include "upload/OvProtocol.h"

using ZEL::HttpClient;
using ZEL::HttpLimits;

namespace {

// Takes the wording from the linked libcurl, so the expected log text follows whichever library
// version is in use.
std::string curlText(CURLcode code) { return std::string("CURL ERROR: ") + curl_easy_strerror(code); }

// Posted as it stands, without an envelope from OvProtocol; the server accepts such a message as
// bare.
const std::string kBareEvent = R"({"msg_type": "3", "app_name": "NoId", "timestamp": "1"})";

// A listener whose accept queue is full and never drained: a new connection never completes.
class FullListener {
 public:
  // Port 0 lets the system choose a free port. getsockname then writes the chosen one back into
  // the same address, which the connects below need, so it has to come before them.
  FullListener() {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_fd, 0);
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // Four connects are more than a queue with backlog 0 holds. They are non-blocking because
    // those that find no room would otherwise hang the constructor.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The descriptors stay open until the destructor, so the queue remains full for the life of
      // the object.
      m_fillers.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : m_fillers) ::close(c);
    ::close(m_fd);
  }
  int port() const { return m_port; }

 private:
  int m_fd = -1, m_port = 0;
  std::vector<int> m_fillers;
};

// Every test starts with a running server that has no configuration file. If the start fails
// fatally, the test framework skips the test body, and TearDown still stops the server.
class Http : public ovltest::StatsdTest {
 protected:
  void SetUp() override {
    StatsdTest::SetUp();
    startStatsd();
  }
  // strategyQuery brings its own separator: type 102 gives "?type=102" but type 101 gives
  // "/?type=101", so nothing may be put between the path and the query.
  std::string strategyUrl(int type = 103) { return url() + "/v2/server_status" + ZEL::OvProtocol::strategyQuery(type); }
};

}  // namespace

// A strategy reply of a mebibyte is taken whole; one byte more fails the get with the writer's line
// and libcurl's.
TEST_F(Http, StrategyRepliesUpToTheirBoundAreKeptWhole) {
  const std::size_t bound = HttpLimits::kStrategyReply;
  ASSERT_EQ(bound, 1024u * 1024u);
  ASSERT_EQ(HttpLimits{}.strategyReply, bound);
  HttpClient http(setting());
  fault(R"({"path": "/v2/server_status", "body_bytes": )" + std::to_string(bound) + "}");
  std::string out;
  ASSERT_TRUE(http.get(url() + "/v2/server_status?type=103", out)) << log();
  EXPECT_EQ(out.size(), bound);
  EXPECT_EQ(out.rfind("{\n    \"result\": \"true\",", 0), 0u);

  fault(R"({"clear": true})");
  fault(R"({"path": "/v2/server_status", "body_bytes": )" + std::to_string(bound + 1) + "}");
  out = "before";
  EXPECT_FALSE(http.get(url() + "/v2/server_status?type=103", out));
  EXPECT_EQ(out, "before");
  EXPECT_TRUE(logHas(4, "CURL ERROR: write buffer is too small."));
  EXPECT_TRUE(logHas(4, curlText(CURLE_WRITE_ERROR))) << log();
}

// By default libcurl turns a POST into a GET when it follows a 302, which would lose the message.
// Both rows must therefore show POST.
TEST_F(Http, RedirectedPostStaysAPost) {
  HttpClient http(setting());
  fault(R"({"path": "/v2/do", "method": "POST", "redirect": "/v2/do?moved=1"})");
  ASSERT_TRUE(http.post(kBareEvent));
  // The server also records the admin requests that set the faults, so they are filtered out.
  auto rows = db().rows("SELECT method, target, status FROM requests WHERE target NOT LIKE '/_admin%' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (ovltest::SqliteReader::Row{"POST", "/v2/do", "302"}));
  EXPECT_EQ(rows[1], (ovltest::SqliteReader::Row{"POST", "/v2/do?moved=1", "200"}));
  EXPECT_EQ(db().scalar("SELECT message FROM messages"), kBareEvent);
}

TEST_F(Http, RedirectsEndAfterAFewAndStayOnTheWeb) {
  HttpClient http(setting());
  fault(R"({"path": "/v2/do", "redirect": "/v2/do", "count": 100})");
  EXPECT_FALSE(http.post(kBareEvent));
  EXPECT_TRUE(logHas(4, curlText(CURLE_TOO_MANY_REDIRECTS))) << log();
  EXPECT_EQ(db().scalar("SELECT count(*) FROM requests WHERE target = '/v2/do'"),
            std::to_string(HttpClient::kMaxRedirects + 1));

  fault(R"({"clear": true})");
  fault(R"({"path": "/v2/do", "redirect": "file:///etc/passwd"})");
  EXPECT_FALSE(http.post(kBareEvent));
  EXPECT_TRUE(logHas(4, "HTTP redirect 302 to [file:///etc/passwd] refused: not the statistics server.")) << log();
  EXPECT_EQ(db().count("messages"), 0);
}

TEST_F(Http, PostFailsUnlessTheStatusIs2xx) {
  HttpClient http(setting());
  // 301 is included because a redirect status that ends the transfer is no success either.
  for (int status : {500, 404, 301, 400}) {
    fault(R"({"clear": true})");
    fault(R"({"path": "/v2/do", "method": "POST", "status": )" + std::to_string(status) + "}");
    EXPECT_FALSE(http.post(kBareEvent)) << status;
    EXPECT_TRUE(logHas(4, "HTTP ERROR: status " + std::to_string(status) + ".")) << log();
  }
  EXPECT_EQ(db().count("messages"), 0);
  fault(R"({"clear": true})");
  EXPECT_TRUE(http.post(kBareEvent));
  EXPECT_EQ(db().count("messages"), 1);
}

TEST_F(Http, OnlyAnAcceptedPostIsRecordedAsTheLastPost) {
  // The service's key exists once the service ran; the record goes into it.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  HttpClient http(setting());
  fault(R"({"path": "/v2/do", "method": "POST", "status": 500})");
  EXPECT_FALSE(http.post(kBareEvent));
  // Checked before any post succeeds, so the absence of a value shows that the refused post wrote
  // nothing.
  EXPECT_FALSE(ZEL::readLastPost().has_value()) << "a refused post is no success";
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  ASSERT_TRUE(http.post(kBareEvent));
  const auto after = static_cast<std::int64_t>(std::time(nullptr));
  auto last = ZEL::readLastPost();
  ASSERT_TRUE(last.has_value());
  EXPECT_GE(*last, before);
  EXPECT_LE(*last, after);
  // Kept as decimal seconds in a REG_SZ that an operator's tool reads.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD type = 0;
  // The zeroed buffer keeps the text terminated even if the stored value were to lack its final
  // zero. size goes in as the capacity and comes out as the stored length.
  char text[32] = {};
  DWORD size = sizeof text;
  EXPECT_EQ(RegQueryValueExA(k, "last_post", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::string(text), std::to_string(*last));
}

TEST_F(Http, ProbeAndGetFailOnAServerError) {
  HttpClient http(setting());
  fault(R"({"status": 500, "count": 2})");
  EXPECT_FALSE(http.probe());
  std::string out = "before";
  EXPECT_FALSE(http.get(strategyUrl(), out));
  EXPECT_EQ(out, "before");
  EXPECT_EQ(logCount(4, "HTTP ERROR: status 500."), 2) << log();
  // The server is back: both succeed again on the same handle.
  EXPECT_TRUE(http.probe());
  EXPECT_TRUE(http.get(strategyUrl(), out));
  EXPECT_EQ(out.rfind("{\n    \"result\": \"true\",", 0), 0u);
}

TEST_F(Http, EmptyBodyIsNeverPosted) {
  HttpClient http(setting());
  EXPECT_FALSE(http.post(""));
  EXPECT_TRUE(logHas(4, "Post Error, empty body."));
  // The count needs no filter: this test sends no admin request, and the database file is read
  // directly.
  EXPECT_EQ(db().count("requests"), 0);
}

TEST_F(Http, OneConnectionServesEveryRequestWithBothHeaders) {
  HttpClient http(setting());
  std::string out;
  ASSERT_TRUE(http.probe());
  ASSERT_TRUE(http.post(kBareEvent));
  ASSERT_TRUE(http.get(strategyUrl(102), out));
  ASSERT_TRUE(http.get(strategyUrl(101), out));
  ASSERT_TRUE(http.probe());
  // The probe appears as a HEAD on the upload path. All rows must carry the connection number of
  // the first, and the content type is expected even on requests without a body.
  auto rows = db().rows(
      "SELECT method, target, connection, content_type, connection_header FROM requests ORDER BY id");
  ASSERT_EQ(rows.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected{{"HEAD", "/v2/do"},
                                                                  {"POST", "/v2/do"},
                                                                  {"GET", "/v2/server_status?type=102"},
                                                                  {"GET", "/v2/server_status/?type=101"},
                                                                  {"HEAD", "/v2/do"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], expected[i].first);
    EXPECT_EQ(rows[i][1], expected[i].second);
    EXPECT_EQ(rows[i][2], rows[0][2]) << "request " << i << " came on another connection";
    EXPECT_EQ(rows[i][3], "text/plain");
    EXPECT_EQ(rows[i][4], "Keep-Alive");
  }
}

TEST_F(Http, ConnectLimit) {
  FullListener silent;
  // The first limit is for connecting, the second for the whole transfer. Both end in the same
  // libcurl error, so the one not under test is set far away, here at 20 seconds against 300
  // milliseconds.
  HttpClient http({"http://127.0.0.1:" + std::to_string(silent.port()), 0},
                  HttpLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(20000)});
  EXPECT_FALSE(http.probe());
  EXPECT_TRUE(logHas(4, curlText(CURLE_OPERATION_TIMEDOUT))) << log();
}

TEST_F(Http, TransferLimit) {
  HttpClient http(setting(), HttpLimits{std::chrono::milliseconds(10000), std::chrono::milliseconds(500)});
  // The delay is ten times the transfer limit of 500 milliseconds, so the reply cannot arrive in
  // time.
  fault(R"({"path": "/v2/server_status", "delay_ms": 5000})");
  std::string out = "before";
  EXPECT_FALSE(http.get(strategyUrl(), out));
  EXPECT_EQ(out, "before");
  EXPECT_TRUE(logHas(4, curlText(CURLE_OPERATION_TIMEDOUT))) << log();
  fault(R"({"path": "/v2/do", "no_reply": true})");
  EXPECT_FALSE(http.post(kBareEvent));
  // The get and the post each log one timeout; a plain search would be satisfied by the first
  // alone.
  EXPECT_EQ(logCount(4, curlText(CURLE_OPERATION_TIMEDOUT)), 2) << log();
}

TEST_F(Http, DroppedReplyFailsThePost) {
  HttpClient http(setting());
  // The reply's headers arrive before the connection drops, so libcurl does not send it again.
  fault(R"({"path": "/v2/do", "method": "POST", "close_after_headers": true})");
  EXPECT_FALSE(http.post(kBareEvent));
  EXPECT_TRUE(logHas(4, curlText(CURLE_PARTIAL_FILE))) << log();
  EXPECT_TRUE(http.post(kBareEvent));  // the next request gets a new connection
}

TEST_F(Http, ServerUrlSetting) {
  EXPECT_EQ(ZEL::defaultServerSetting().url, OVL_TEST_SERVER_URL);
  EXPECT_EQ(ZEL::defaultServerSetting().port, OVL_TEST_SERVER_PORT);
  EXPECT_EQ(ZEL::readServerSetting().url, OVL_TEST_SERVER_URL);  // no value

  // The trailing slash is dropped on reading; the endpoints add their own, and keeping it would
  // give "//v2/do". Port 0 goes with a URL that already contains its port.
  setServerUrl(url() + "/");
  EXPECT_EQ(ZEL::readServerSetting().url, url());
  EXPECT_EQ(ZEL::readServerSetting().port, 0);
  // A client built without a setting uses the one in the registry, so it is created only after the
  // value has been written.
  HttpClient http;
  EXPECT_EQ(http.uploadEndpoint(), url() + "/v2/do");
  EXPECT_EQ(http.strategyEndpoint(), url() + "/v2/server_status");
  EXPECT_TRUE(http.post(kBareEvent));
  EXPECT_EQ(db().count("messages"), 1);

  // In turn: a scheme other than the web's, no scheme, no host, and a space in the host. Each one
  // falls back to the built-in URL.
  for (const char* bad : {"ftp://127.0.0.1/", "127.0.0.1:80", "http://", "http://a b"}) {
    setServerUrl(bad);
    EXPECT_EQ(ZEL::readServerSetting().url, OVL_TEST_SERVER_URL) << bad;
  }
  // The logged text lacks the final slash of the value that was set, so the slash is removed
  // before the check.
  EXPECT_TRUE(logHasPrefix(3, "Ignoring server_url [ftp://127.0.0.1]"));
}

TEST_F(Http, RequestsFromSeveralThreadsRunOneAtATime) {
  HttpClient http(setting());
  ZEL::OvProtocol protocol;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread needs its own copy of t, which changes as the loop runs. The rest is shared by
    // reference and outlives the threads, because they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string out, message;
        const std::string body = protocol.wrap(protocol.buildHeader({3, "T" + std::to_string(t), "1", std::to_string(i), "d"}));
        if (!http.post(body) || !http.get(strategyUrl(102), out) || !protocol.parseGetReply(message, out)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Four threads with ten rounds each make 40 messages. A single connection number across the 80
  // requests shows that the shared client did not open a second connection for overlapping calls.
  EXPECT_EQ(db().count("messages"), 40);
  EXPECT_EQ(db().scalar("SELECT count(DISTINCT connection) FROM requests WHERE target NOT LIKE '/_admin%'"), "1");
}
