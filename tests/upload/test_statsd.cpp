// ovl-statsd itself: bad input from the network, what it keeps across a restart, its admin
// interface and fault counting, and `ovlctl statsd messages`.
#include <string>
#include <vector>

#include "tests/upload/statsd_fixture.h"
#include "upload/AES.h"

using ovltest::HttpResult;
using ovltest::httpRequest;

namespace {

const std::string kConfig = R"({"apps": [{"name": "M", "id": 12, "key": "0123456789abcdef"}]})";

std::string envelope(const std::string& appId, const std::string& data) {
  return R"({"data_version": "2.0", "app_id": ")" + appId + R"(", "data": ")" + data + "\"}";
}

std::string encipher(const std::string& plain, const std::string& key) {
  AesCipher aes;
  std::string hex;
  EXPECT_TRUE(encryptMsg(aes, plain, hex, key));
  return hex;
}

class Statsd : public ovltest::StatsdTest {
 protected:
  HttpResult post(const std::string& body) { return httpRequest("POST", url() + "/v2/do", body); }
  int stored() { return db().count("messages"); }
};

const std::string kEvent = R"({"msg_type": "3", "app_name": "M", "timestamp": "1"})";

}  // namespace

TEST_F(Statsd, BadInputIsRefusedAndNothingStoredIsLost) {
  startStatsd(kConfig);
  ASSERT_EQ(post(envelope("12", encipher(kEvent, "0123456789abcdef"))).status, 200);
  struct Case {
    std::string body;
    long status;
    const char* logged;
    int kept;  // messages stored by it (an envelope that does not decipher is kept for a look)
  } cases[] = {
      {"not json at all", 400, "body is not JSON", 0},
      {R"({"hello": "world"})", 400, "body is not an envelope", 0},
      {envelope("twelve", encipher(kEvent, "")), 400, "app_id is not a number", 0},
      {envelope("12", encipher(kEvent, "0123456789abcdef").substr(2)), 400, "data does not decipher", 1},
      {envelope("12", encipher(kEvent, "wrong key")), 400, "data does not decipher", 1},
      {std::string(2 << 20, 'x'), 413, "body over the limit", 0},
      {std::string(100, '[') + std::string(100, ']'), 400, "nesting too deep", 0},
  };
  int expected = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(post(c.body).status, c.status) << c.logged;
    EXPECT_TRUE(ovltest::waitFor([&] { return statsdErr().find(c.logged) != std::string::npos; })) << c.logged;
    expected += c.kept;
    EXPECT_EQ(stored(), expected) << c.logged;
  }
  // Still serving, and the first message is as it was.
  ASSERT_EQ(post(envelope("12", encipher(kEvent, "0123456789abcdef"))).status, 200);
  auto rows = db().rows("SELECT deciphered, message FROM messages ORDER BY id");
  ASSERT_EQ(rows.size(), static_cast<size_t>(expected + 1));
  EXPECT_EQ(rows.front(), (ovltest::SqliteReader::Row{"1", kEvent}));
  EXPECT_EQ(rows.back(), (ovltest::SqliteReader::Row{"1", kEvent}));
  EXPECT_EQ(rows[1], (ovltest::SqliteReader::Row{"0", ""}));
  const auto list = messages(0);
  EXPECT_EQ(std::next(list.begin())->second.get<std::string>("deciphered"), "false");
  EXPECT_EQ(std::next(list.begin())->second.get<std::string>("message"), "null");
}

TEST_F(Statsd, WhatWasReceivedSurvivesARestart) {
  startStatsd(kConfig);
  ASSERT_EQ(post(envelope("12", encipher(kEvent, "0123456789abcdef"))).status, 200);
  stopStatsd();
  startStatsd(kConfig);
  ASSERT_EQ(post(kEvent).status, 200);
  const auto list = messages(0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.front().second.get<std::string>("id"), "1");
  EXPECT_EQ(list.front().second.get<std::string>("app_id"), "12");
  EXPECT_EQ(list.back().second.get<std::string>("bare"), "true");
  EXPECT_EQ(messages(1).size(), 1u);
  EXPECT_EQ(messages(2).size(), 0u);
}

TEST_F(Statsd, AdminInterfaceIsOffUnlessAsked) {
  startStatsd(kConfig, false);
  EXPECT_EQ(admin("GET", "/_admin/messages").status, 404);
  EXPECT_EQ(admin("POST", "/_admin/faults", R"({"status": 500})").status, 404);
  EXPECT_EQ(post(kEvent).status, 200);
}

TEST_F(Statsd, FaultHitsCountRequestsAfterSkipMatchingOnes) {
  startStatsd();
  fault(R"({"path": "/v2/do", "method": "POST", "skip": 1, "count": 2, "status": 503})");
  std::vector<long> got;
  for (int i = 0; i < 3; ++i) {
    got.push_back(httpRequest("HEAD", url() + "/v2/do").status);  // another method: not counted
    got.push_back(post(kEvent).status);
  }
  got.push_back(post(kEvent).status);
  EXPECT_EQ(got, (std::vector<long>{200, 200, 200, 503, 200, 503, 200}));
  for (const char* bad : {R"({"status": 500, "delay_ms": 5})", R"({"path": "/v2/do"})", R"({"status": 42})", "nope"})
    EXPECT_EQ(admin("POST", "/_admin/faults", bad).status, 400) << bad;
}

TEST_F(Statsd, UnknownPathsAndStrategyTypes) {
  startStatsd();
  EXPECT_EQ(httpRequest("GET", url() + "/elsewhere").status, 404);
  EXPECT_EQ(httpRequest("GET", url() + "/v2/server_status?type=104").status, 400);
  EXPECT_EQ(httpRequest("GET", url() + "/v2/server_status?type=4294967396").status, 400);
  EXPECT_EQ(httpRequest("GET", url() + "/v2/do").status, 405);
}

TEST_F(Statsd, CommandLineErrors) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--listen", "nowhere"}, {"--config", root() + "/missing.json"}, {"--bogus"}}) {
    auto r = ovltest::run(ovltest::bin("ovl-statsd"), args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("usage: ovl-statsd"), std::string::npos);
  }
  ovltest::writeFile(root() + "/bad.json", R"({"apps": [{"name": "M"}]})");
  EXPECT_EQ(ovltest::run(ovltest::bin("ovl-statsd"), {"--config", root() + "/bad.json"}).status, 2);
}

TEST_F(Statsd, OvlctlPrintsEveryMessageOnALine) {
  startStatsd(kConfig);
  ASSERT_EQ(post(envelope("12", encipher(kEvent, "0123456789abcdef"))).status, 200);
  ASSERT_EQ(post(R"({"msg_type": "4", "app_name": "N"})").status, 200);
  ASSERT_EQ(post(envelope("12", encipher(kEvent, "wrong"))).status, 400);
  auto r = ovltest::run(ovltest::bin("ovlctl"), {"statsd", "messages", "--port", std::to_string(port())});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "1 app_id=12 msg_type=3 {\"msg_type\":\"3\",\"app_name\":\"M\",\"timestamp\":\"1\"}\n"
            "2 app_id=- msg_type=4 bare {\"msg_type\":\"4\",\"app_name\":\"N\"}\n"
            "3 app_id=12 msg_type= not-deciphered null\n");
  r = ovltest::run(ovltest::bin("ovlctl"), {"statsd", "messages", "--port", std::to_string(port()), "--after", "2"});
  EXPECT_EQ(r.out, "3 app_id=12 msg_type= not-deciphered null\n");
  // Without --port: the port of the service's server_url setting.
  setServerUrl(url());
  r = ovltest::run(ovltest::bin("ovlctl"), {"statsd", "messages", "--after", "1"},  "", std::chrono::seconds(60),
                   {{"OVL_ROOT", root()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 2), "2 ");
  stopStatsd();
  r = ovltest::run(ovltest::bin("ovlctl"), {"statsd", "messages", "--port", std::to_string(port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot ask 127.0.0.1:"), std::string::npos) << r.err;
}
