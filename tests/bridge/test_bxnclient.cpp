// ZEL::BxnClient against the real ovl-msgcenter: strategies pushed as server messages reach the
// trace database, the workers and the scheduler; documents that say nothing change nothing; the
// login outcome is written to the service log; the push road and the fetch road run one at a time.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/BxnClient.h"
#include "engine/OvDataProcess.h"
#include "store/OvDatabase.h"
#include "tests/core/peer_fixture.h"
#include "tests/harness/sqlite_reader.h"
#include "tests/harness/test_clock.h"
#include "tests/harness/trace_db_root_test.h"
#include "upload/OvScheduler.h"

namespace {

using Row = ovltest::SqliteReader::Row;

class BridgeTest : public PeerTestOn<ovltest::TraceDbRootTest> {
 protected:
  void SetUp() override {
    PeerTestOn<ovltest::TraceDbRootTest>::SetUp();
    BXNClient::resetMsgLogForTest();
    if (::testing::Test::IsSkipped()) return;
    db = ZEL::OvDatabase::GetInstance();
  }
  void TearDown() override {
    bridge.reset();
    scheduler.reset();
    process.reset();
    PeerTestOn<ovltest::TraceDbRootTest>::TearDown();
    BXNClient::resetMsgLogForTest();
  }

  // A scheduler that is never started: what POST and 105 do to it is all these cases look at.
  ZEL::OvScheduler& makeScheduler() {
    ZEL::SchedulerSettings s;
    s.server = ZEL::ServerSetting{"http://127.0.0.1:" + std::to_string(ovltest::freePort()), 0};
    s.postSysInfoAtStart = [](ZEL::OvScheduler&) {};
    s.postSysInfoNow = [this](ZEL::OvScheduler&) { ++sysInfoPosts; };
    scheduler = std::make_unique<ZEL::OvScheduler>(std::move(s));
    return *scheduler;
  }
  ZEL::BxnClient& makeBridge(bool withScheduler = true) {
    bridge = std::make_unique<ZEL::BxnClient>("ZEL", "3.0.0.1", "", fast());
    if (withScheduler) bridge->setScheduler(&makeScheduler());
    return *bridge;
  }
  void goOnline() {
    registerPeer();
    bridge->start();
    ASSERT_TRUE(ovltest::waitFor([&] { return logHas(2, "ZEL Online succeed."); }, std::chrono::seconds(20))) << log();
  }

  static std::string encipher(const std::string& doc) {
    ZEL::OvProtocol* p = ZEL::OvProtocol::holdInstance();
    std::string out;
    EXPECT_TRUE(p->encryptMsg(doc, out, ""));
    ZEL::OvProtocol::releaseInstance();
    return out;
  }
  // A server message for the client "ZEL" with the document enciphered as the statistics side does.
  void pushDoc(const std::string& doc) { EXPECT_EQ(push("ZEL", 105, encipher(doc)), 1) << doc; }
  std::vector<Row> strategyRows() {
    return ovltest::SqliteReader(traceDb()).rows("SELECT app_id, app_name, start FROM AppStrategyTbl ORDER BY id");
  }
  std::string shiftValue() {
    auto r = ovltest::run(ovltest::bin("ovlctl"), {"reg", "query", "HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0", "shift"});
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
  }
  static std::string timeDoc(std::int64_t t) {
    return R"({"msg_type": "103", "server_time": ")" + std::to_string(t) + R"("})";
  }
  static std::int64_t wallNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // Outlives the threads of a case, which may read it until TearDown has stopped them.
  ovltest::TestClock clock;
  ZEL::OvDatabase* db = nullptr;
  std::unique_ptr<ZEL::OvDataProcess> process;
  std::unique_ptr<ZEL::OvScheduler> scheduler;
  std::unique_ptr<ZEL::BxnClient> bridge;
  std::atomic<int> sysInfoPosts{0};
};

const std::string kThreeApps =
    R"({"msg_type": "100", "products": [{"id": "7", "name": "A", "start": "true"},)"
    R"( {"id": "8", "name": "B", "start": "false"}, {"id": "9", "name": "C", "start": "1"}]})";

}  // namespace

TEST_F(BridgeTest, EachPushedStrategyReachesWhatItSteers) {
  process = std::make_unique<ZEL::OvDataProcess>();
  makeBridge();
  goOnline();
  ZEL::OvProtocol* protocol = ZEL::OvProtocol::holdInstance();

  // APP: the table holds exactly the three, and the workers filter by them at once.
  pushDoc(kThreeApps);
  ASSERT_TRUE(ovltest::waitFor([&] { return process->strategySize() == 3; })) << log();
  EXPECT_EQ(strategyRows(), (std::vector<Row>{{"7", "A", "1"}, {"8", "B", "0"}, {"9", "C", "1"}}));
  EXPECT_TRUE(process->isAppEnabled("A"));
  EXPECT_FALSE(process->isAppEnabled("B"));
  EXPECT_FALSE(process->isAppEnabled("D"));
  EXPECT_EQ(protocol->appIdOf("C"), std::optional<std::int32_t>(9));
  EXPECT_TRUE(protocol->appList().empty());  // cleared once written
  EXPECT_TRUE(logHas(2, "Recv APP strategy."));

  // KEY: the keys are replaced.
  pushDoc(R"({"msg_type": "101", "keys": [{"id": "7", "value": "A123456789abcdef"}]})");
  ASSERT_TRUE(ovltest::waitFor([&] { return protocol->keyOf(7) == std::optional<std::string>("A123456789abcdef"); }));
  EXPECT_TRUE(logHas(2, "Recv KEY strategy."));

  // POST: off keeps the period; on with 120 sets it.
  pushDoc(R"({"msg_type": "102", "start": "false", "period": "300"})");
  ASSERT_TRUE(ovltest::waitFor([&] { return !scheduler->postSwitch(); }));
  EXPECT_EQ(scheduler->postPeriod(), 60);
  EXPECT_TRUE(logHas(2, "start post: 0, period: 300"));
  pushDoc(R"({"msg_type": "102", "start": "true", "period": "120"})");
  ASSERT_TRUE(ovltest::waitFor([&] { return scheduler->postSwitch() && scheduler->postPeriod() == 120; }));

  // TIME: the shift moves to the server's clock and is saved; a TIME without a time, or with one
  // outside 1970 to 2199, moves nothing. The clock moves after the good one, so that a shift set
  // again from the last good time would show.
  db->SetClock(&clock);
  const std::int64_t ahead = wallNow() + 100000;
  pushDoc(timeDoc(ahead));
  ASSERT_TRUE(ovltest::waitFor([&] { return db->TimeShift() > 99000; })) << log();
  EXPECT_LE(db->TimeShift(), 100000);
  EXPECT_EQ(shiftValue(), std::to_string(db->TimeShift()));
  const std::int64_t shift = db->TimeShift();
  clock.setForward(5000 * 1000);

  // Documents that steer nothing, then a 105 as the marker that they were handled.
  for (std::int64_t t : {INT64_MAX, INT64_MIN, std::int64_t{-1}, ZEL::kTimeLimit}) pushDoc(timeDoc(t));
  pushDoc(R"({"msg_type": "103"})");
  pushDoc(R"({"msg_type": "104", "start": "false", "period": "0"})");
  EXPECT_EQ(push("ZEL", 105, "not hexadecimal"), 1);
  pushDoc(R"({"msg_type": "105"})");
  ASSERT_TRUE(ovltest::waitFor([&] { return sysInfoPosts.load() == 1; })) << log();
  EXPECT_EQ(logCount(2, "Start to process received message."), 13);
  EXPECT_EQ(logCount(2, "Recv TIME strategy."), 6);
  EXPECT_EQ(db->TimeShift(), shift);
  EXPECT_EQ(shiftValue(), std::to_string(shift));
  EXPECT_TRUE(logHas(4, "Parse Time Error: server_time 9223372036854775807 is out of range.")) << log();
  db->SetClock(nullptr);
  EXPECT_TRUE(scheduler->postSwitch());
  EXPECT_EQ(scheduler->postPeriod(), 120);
  EXPECT_EQ(strategyRows().size(), 3u);
  ZEL::OvProtocol::releaseInstance();
}

// A strategy that lists no application: the table empties and every application is collected again.
TEST_F(BridgeTest, AnEmptyAppStrategyCollectsEveryApplicationAgainAtOnce) {
  process = std::make_unique<ZEL::OvDataProcess>();
  makeBridge();
  bridge->processStrategyMsg(R"({"msg_type": "100", "products": [{"id": "2", "name": "M", "start": "false"}]})");
  ASSERT_TRUE(ovltest::waitFor([&] { return !process->isAppEnabled("M"); }));
  EXPECT_FALSE(process->isAppEnabled("Other"));
  bridge->processStrategyMsg(R"({"msg_type": "100", "products": []})");
  EXPECT_TRUE(strategyRows().empty());
  ASSERT_TRUE(ovltest::waitFor([&] { return process->strategySize() == 0; }));
  EXPECT_TRUE(process->isAppEnabled("M"));
  EXPECT_TRUE(process->isAppEnabled("Other"));
}

// Without a scheduler POST and 105 are read and reach nothing; the others still apply. Without
// workers an APP strategy is still written.
TEST_F(BridgeTest, WithoutSchedulerOrWorkersTheRestStillApplies) {
  makeBridge(false);
  ZEL::OvProtocol* protocol = ZEL::OvProtocol::holdInstance();
  struct Case {
    std::string doc;
    std::int32_t type;
  };
  for (const Case& c : {Case{R"({"msg_type": "102", "start": "false", "period": "0"})", 102},
                        Case{R"({"msg_type": "105"})", 105}, Case{kThreeApps, 100},
                        Case{R"({"msg_type": "101", "keys": [{"id": "3", "value": "k"}]})", 101},
                        Case{"not json", 106}}) {
    EXPECT_EQ(bridge->processStrategyMsg(c.doc), c.type) << c.doc;
  }
  EXPECT_EQ(sysInfoPosts.load(), 0);
  EXPECT_TRUE(logHas(2, "Recv POST strategy."));
  EXPECT_FALSE(protocol->postSwitch());  // parsed, applied to nothing
  EXPECT_EQ(strategyRows().size(), 3u);
  EXPECT_EQ(protocol->keyOf(3), std::optional<std::string>("k"));
  ZEL::OvProtocol::releaseInstance();
}

// The login outcome: 4 as the connection comes up, 3 for a refusal to retry, then online; 0 offline.
TEST_F(BridgeTest, TheLoginOutcomeGoesToTheServiceLog) {
  registerPeer();
  mode("login", "302,301");
  makeBridge();
  bridge->start();
  ASSERT_TRUE(ovltest::waitFor([&] { return logHas(2, "ZEL Online succeed."); }, std::chrono::seconds(20))) << log();
  EXPECT_GE(logCount(2, "ZEL Online failed, code=4"), 1);
  EXPECT_EQ(logCount(2, "ZEL Online failed, code=3"), 1);
  // The login named the client "ZEL" and, with no user id given, the client's own per-application id.
  bool found = false;
  for (const auto& d : received())
    if (d.get<int>("msgtype", 0) == 102 && d.get<std::string>("appclientid", "") == "ZEL") {
      found = true;
      EXPECT_EQ(d.get<std::string>("appuserid", ""), bridge->getLocalUserId());
      EXPECT_EQ(bridge->getLocalUserId().size(), 36u) << bridge->getLocalUserId();
    }
  EXPECT_TRUE(found);
  // A type-101 document puts the client offline.
  EXPECT_EQ(push("ZEL", 101, ""), 1);
  EXPECT_TRUE(ovltest::waitFor([&] { return logHas(2, "ZEL Online failed, code=0"); })) << log();
}

// The push road and the fetch road at once: every APP rewrite is whole, never a mixture.
TEST_F(BridgeTest, PushedAndFetchedStrategiesAreAppliedOneAtATime) {
  process = std::make_unique<ZEL::OvDataProcess>();
  makeBridge();
  goOnline();
  auto appDoc = [](const std::string& prefix, int n) {
    std::string d = R"({"msg_type": "100", "products": [)";
    for (int i = 0; i < n; ++i)
      d += (i ? ", " : "") + std::string(R"({"id": ")") + std::to_string(i) + R"(", "name": ")" + prefix +
           std::to_string(i) + R"(", "start": "true"})";
    return d + "]}";
  };
  const std::string fetched = appDoc("F", 30), pushed = appDoc("P", 20);
  std::thread fetcher([&] {
    for (int i = 0; i < 20; ++i) bridge->processStrategyMsg(fetched);
  });
  for (int i = 0; i < 20; ++i) pushDoc(pushed);
  fetcher.join();
  ASSERT_TRUE(ovltest::waitFor([&] { return logCount(2, "Start to process received message.") == 20; })) << log();
  bridge->processStrategyMsg(pushed);  // after every push has been handled
  const auto rows = strategyRows();
  ASSERT_EQ(rows.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rows[i][1], "P" + std::to_string(i));
  ASSERT_TRUE(ovltest::waitFor([&] { return process->strategySize() == 20 && process->isAppEnabled("P19"); }));
  EXPECT_FALSE(process->isAppEnabled("F0"));
}
