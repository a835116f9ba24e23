// The real OVLService uploading to a real ovl-statsd found through "server_url": reports reach the
// server deciphered with the keys it handed out, exactly once, and leave the database only when it
// accepted them; a server answering 500 and a stop in the middle of a pass lose nothing; the exit
// rule ends the service through its stop routine with status 0. The service runs with its own
// timings (the first pass a minute after the start), except in the exit case.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/AcceptedMark.h"
#include "tests/system/service_fixture.h"
#include "tests/upload/hostile_http.h"

namespace {

using ovltest::bin;
using ovltest::run;
using ovltest::waitFor;
using Row = ovltest::SqliteReader::Row;

constexpr auto kPass = std::chrono::seconds(150);  // two post periods and some

const std::string kConfig =
    R"({"apps": [{"name": "Sys", "id": 21, "start": true, "key": "S0123456789abcde"}, {"name": "M", "id": 22, "start": true}],)"
    R"( "post": {"start": true, "period": 60}, "time_offset": 0})";

class UploadSystem : public ovltest::ServiceStatsdTest {
 protected:
  std::optional<std::string> sysTable() {
    return ovltest::SqliteReader(traceDb()).scalar("SELECT appId FROM AppInfoTbl WHERE name = 'Sys'");
  }
  std::set<std::string> storedTicks() {
    std::set<std::string> out;
    if (auto t = sysTable())
      for (const Row& r : ovltest::SqliteReader(traceDb()).rows("SELECT data FROM \"" + *t + "\"")) out.insert(r[0]);
    return out;
  }
  std::map<std::string, int> receivedTicks() {
    std::map<std::string, int> out;
    for (const Row& r : db().rows("SELECT a.data FROM actions a JOIN messages m ON m.id = a.message_id "
                                  "WHERE m.app_id = 21 AND m.deciphered = 1"))
      ++out[r[0]];
    return out;
  }
  int scalarInt(const std::string& sql) {
    auto v = db().scalar(sql);
    return v ? std::stoi(*v) : -1;
  }
  // The service and the server, whose every post is answered after 200 ms, and `ticks` reports.
  void startWithSlowPosts(int ticks) {
    startStatsd(kConfig);
    setServerUrl(url());
    fault(R"({"path": "/v2/do", "method": "POST", "count": 100000, "delay_ms": 200})");
    install();
    startService();
    reportTicks(ticks);
  }
  // Every tick is received once or still stored, never both.
  void expectEachTickOnceOrStored(int count, bool allReceived) {
    const auto received = receivedTicks();
    const auto stored = storedTicks();
    for (int i = 0; i < count; ++i) {
      const std::string d = "tick:" + std::to_string(i);
      const int times = received.count(d) ? received.at(d) : 0;
      EXPECT_LE(times, 1) << d;
      EXPECT_EQ(times + static_cast<int>(stored.count(d)), 1) << d << (times ? " received and stored" : " lost");
      if (allReceived) {
        EXPECT_EQ(times, 1) << d;
      }
    }
  }
};

}  // namespace

TEST_F(UploadSystem, TraceAndLoopbackReportsArriveDecipheredOnceAndTheTablesEndEmpty) {
  startStatsd(kConfig);
  setServerUrl(url());
  install();
  startService();
  reportTicks(100);
  const std::string port = loopbackPort();
  ASSERT_EQ(ctl({"send", "--port", port, R"({"msg_type":10,"appid":"","log_type":3,"appname":"M","appversion":""})"}).status, 0);
  ASSERT_EQ(ctl({"send", "--port", port, R"({"msg_type":11,"appid":"TQAA","log_type":3})"}).status, 0);
  ASSERT_EQ(ctl({"send", "--port", port, R"({"msg_type":14,"appid":"TQAA","log_type":0,"actname":"VGFw","actdata":"YWJj"})"}).status, 0);

  ASSERT_TRUE(waitFor([&] { return receivedTicks().size() == 100 && scalarInt("SELECT count(*) FROM messages WHERE app_id = 22 AND msg_type = '5'") == 1; },
                      kPass))
      << log();
  // Received and then deleted: the deletes follow the posts.
  ASSERT_TRUE(waitFor([&] { return ovltest::SqliteReader(traceDb()).count("EventTbl") == 0 && storedTicks().empty(); }));
  expectEachTickOnceOrStored(100, true);
  // Events: the start of Sys under its key, the start of M under the default key.
  EXPECT_EQ(db().rows("SELECT app_id, msg_type, json_extract(message, '$.app_name') FROM messages WHERE deciphered = 1 "
                      "AND CAST(msg_type AS INTEGER) < 5 ORDER BY app_id"),
            (std::vector<Row>{{"21", "3", "Sys"}, {"22", "3", "M"}}));
  EXPECT_EQ(db().rows("SELECT key, data FROM actions a JOIN messages m ON m.id = a.message_id WHERE m.app_id = 22"),
            (std::vector<Row>{{"Tap", "abc"}}));
  // The machine description of the service's own start goes bare: no strategy names "OVLService".
  EXPECT_EQ(scalarInt("SELECT count(*) FROM messages WHERE (bare = 1 OR deciphered = 0) AND msg_type <> '7'"), 0);
  EXPECT_EQ(db().rows("SELECT json_extract(message, '$.app_name') FROM messages WHERE msg_type = '7'"),
            (std::vector<Row>{{"OVLService"}}));
}

// 500 for a minute: the first pass is refused and deletes nothing; the next one sends everything.
TEST_F(UploadSystem, AServerAnswering500ForAMinuteLosesNothing) {
  startStatsd(kConfig);
  setServerUrl(url());
  fault(R"({"path": "/v2/do", "method": "POST", "count": 100000, "status": 500})");
  install();
  startService();
  reportTicks(100);
  // The two refused posts of the machine description at start may come before the worker has
  // written every report: first all stored, then a refused post beyond those two (the first pass).
  ASSERT_TRUE(waitFor([&] { return storedTicks().size() == 100u; })) << log();
  ASSERT_TRUE(waitFor([&] { return scalarInt("SELECT count(*) FROM requests WHERE method = 'POST' AND status = 500") >= 3; }, kPass))
      << log();
  EXPECT_EQ(storedTicks().size(), 100u);
  EXPECT_EQ(ovltest::SqliteReader(traceDb()).count("EventTbl"), 1);
  fault(R"({"clear": true})");
  // The clear may come in the middle of a pass whose event post was still refused: the event
  // follows with the next pass.
  ASSERT_TRUE(waitFor([&] {
    return receivedTicks().size() == 100 &&
           scalarInt("SELECT count(*) FROM messages WHERE app_id = 21 AND msg_type = '3'") >= 1;
  }, kPass)) << log();
  ASSERT_TRUE(waitFor([&] { return storedTicks().empty(); }));
  expectEachTickOnceOrStored(100, true);
  EXPECT_EQ(scalarInt("SELECT count(*) FROM messages WHERE app_id = 21 AND msg_type = '3'"), 1);
}

// A stop while a pass posts: what was acknowledged is gone, the rest stays and is sent after the
// next start; nothing twice.
TEST_F(UploadSystem, AStopDuringAPassLosesNothingAndTheRestFollowsAfterTheNextStart) {
  constexpr int kTicks = 4000;  // 100 messages
  startWithSlowPosts(kTicks);
  ASSERT_TRUE(waitFor([&] { return receivedTicks().size() >= 120; }, kPass)) << log();
  EXPECT_EQ(service_->stop(), 0) << log();
  service_.reset();
  const size_t first = receivedTicks().size();
  EXPECT_LT(first, static_cast<size_t>(kTicks));
  expectEachTickOnceOrStored(kTicks, false);

  fault(R"({"clear": true})");
  startService();
  ASSERT_TRUE(waitFor([&] { return receivedTicks().size() == static_cast<size_t>(kTicks); }, kPass)) << log();
  ASSERT_TRUE(waitFor([&] { return storedTicks().empty(); }));
  expectEachTickOnceOrStored(kTicks, true);
}

// A server that takes the strategy request and never answers: the service's stop ends that
// request at once rather than after its 20 s time limit (the stop would be killed first), and
// every report stays stored.
TEST_F(UploadSystem, AStopWhileTheServerHoldsARequestUpEndsTheRequestAtOnce) {
  ovltest::HostileHttp hang([](ovltest::HostileHttp::Conn& conn) { conn.waitForClose(); });
  setServerUrl(hang.url());
  install();
  startService();
  reportTicks(10);
  ASSERT_TRUE(waitFor([&] { return hang.requestCount() >= 1 && storedTicks().size() == 10u; })) << log();
  EXPECT_EQ(service_->stop(std::chrono::seconds(10)), 0) << log();
  service_.reset();
  EXPECT_TRUE(logHas(2, "HTTP request stopped.")) << log();
  EXPECT_FALSE(logHas(4, "CURL ERROR: Timeout was reached")) << log();
  EXPECT_EQ(storedTicks().size(), 10u);
}

// A service killed in the middle of a pass: each accepted message was marked as accepted at once
// (its rows are deleted every few messages), so the next start deletes what the mark names before
// it posts, at most the message it was posting (40 ticks) goes a second time, and nothing is lost.
TEST_F(UploadSystem, AServiceKilledDuringAPassSendsAgainAtMostTheMessageItWasPosting) {
  constexpr int kTicks = 4000;  // 100 messages
  startWithSlowPosts(kTicks);
  // All written before the first pass, a minute after the start: the kill takes nothing unwritten.
  ASSERT_TRUE(waitFor([&] { return storedTicks().size() == static_cast<size_t>(kTicks); })) << log();
  ASSERT_TRUE(waitFor([&] { return receivedTicks().size() >= 120; }, kPass)) << log();
  service_->signal(SIGKILL);
  service_->wait();
  service_.reset();
  const std::string table = sysTable().value_or("");
  std::ifstream in(traceDb() + "-accepted", std::ios::binary);
  bool unreadable = false;
  const auto mark = ZEL::AcceptedMark::parse(std::string(std::istreambuf_iterator<char>(in), {}), unreadable);
  ASSERT_FALSE(unreadable);
  const std::int64_t marked = mark && mark->table == table ? mark->lastId : 0;
  const auto received = receivedTicks();
  size_t both = 0, markedRows = 0;
  for (const Row& r : ovltest::SqliteReader(traceDb()).rows("SELECT id, data FROM \"" + table + "\"")) {
    if (std::stoll(r[0]) <= marked) ++markedRows;
    else both += received.count(r[1]);
  }
  EXPECT_LE(both, 40u) << "received, still stored and not marked as accepted";

  fault(R"({"clear": true})");
  startService();
  if (markedRows > 0) {
    EXPECT_TRUE(waitFor([&] {
      return logHas(3, std::to_string(markedRows) + " rows of " + table +
                           " that the server accepted before the last end were deleted.");
    })) << log();
  }
  ASSERT_TRUE(waitFor([&] { return storedTicks().empty(); }, kPass)) << log();
  const auto after = receivedTicks();
  EXPECT_EQ(after.size(), static_cast<size_t>(kTicks));
  int twice = 0;
  for (const auto& [d, times] : after) {
    EXPECT_LE(times, 2) << d;
    if (times > 1) ++twice;
  }
  EXPECT_LE(twice, 40);
}

// No server at all: drop rounds until the budget, then "Exit timeout in Drop Timer.", the stop
// routine (everything reported is stored), and status 0.
TEST_F(UploadSystem, TheExitRuleEndsTheServiceThroughItsStopRoutineWithStatusZero) {
  if (!std::filesystem::exists(bin("ovl_quick_service"))) GTEST_SKIP() << "ovl_quick_service not built";
  setServerUrl("http://127.0.0.1:" + std::to_string(ovltest::freePort()));
  install("ovl_quick_service");
  startService("ovl_quick_service", {{"OVL_TEST_EXIT_BUDGET", "8"}});
  reportTicks(500);
  EXPECT_EQ(service_->wait(std::chrono::seconds(120)), 0) << log();
  service_.reset();
  EXPECT_TRUE(logHas(2, "Exit timeout in Drop Timer.")) << log();
  EXPECT_TRUE(logHas(2, "Stop OVLService done."));
  EXPECT_EQ(storedTicks().size(), 500u);
  EXPECT_EQ(ovltest::SqliteReader(traceDb()).count("EventTbl"), 1);
  EXPECT_NE(ctl({"service", "query", "OVLService"}).out.find("STOPPED"), std::string::npos);
}
