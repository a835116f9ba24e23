// The strategy dispatch on "msg_type", as the scheduler's fetches and the message-center bridge
// both reach it.
#include "tests/harness/sqlite_reader.h"
#include "tests/harness/test_clock.h"
#include "tests/harness/trace_db_root_test.h"
#include "upload/StrategyDispatch.h"

// The dispatcher is built in SetUp, on the database of the case's own root.
class StrategiesInCase : public ovltest::TraceDbRootTest {
 protected:
  void SetUp() override {
    TraceDbRootTest::SetUp();
    ZEL::StrategyDispatcher::Hooks h;
    h.reloadAppStrategy = [this] { ++reloads; };
    h.startPost = [this](bool start, std::int32_t period) { posts.push_back({start, period}); };
    h.postSysInfo = [this] { ++sysInfo; };
    dispatch = std::make_unique<ZEL::StrategyDispatcher>(protocol, *ZEL::OvDatabase::GetInstance(), h);
  }
  void TearDown() override {
    dispatch.reset();
    TraceDbRootTest::TearDown();
  }
  std::vector<ovltest::SqliteReader::Row> appStrategyRows() {
    return ovltest::SqliteReader(traceDb()).rows("SELECT app_id, app_name, start FROM AppStrategyTbl ORDER BY id");
  }
  int reloads = 0, sysInfo = 0;
  std::vector<std::pair<bool, std::int32_t>> posts;
  ZEL::OvProtocol protocol;
  std::unique_ptr<ZEL::StrategyDispatcher> dispatch;
};

TEST_F(StrategiesInCase, AnAppStrategyRewritesTheTableAndHasItReloadedOnce) {
  ASSERT_TRUE(ZEL::OvDatabase::GetInstance()->InsertAppStrategy({1, "Old", true}));
  EXPECT_EQ(dispatch->processStrategyMsg(
                R"({"msg_type": 100, "products": [{"id": 7, "name": "A", "start": 1}, {"id": 8, "name": "B", "start": false},)"
                R"( {"id": "9", "name": "C", "start": "true"}]})"),
            100);
  EXPECT_EQ(appStrategyRows(), (std::vector<ovltest::SqliteReader::Row>{{"7", "A", "1"}, {"8", "B", "0"}, {"9", "C", "1"}}));
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(protocol.appList().empty());
  EXPECT_EQ(protocol.appIdOf("B"), 8);
  EXPECT_TRUE(logHas(2, "Recv APP strategy."));
  // One that does not parse leaves the table and asks for no reload.
  dispatch->processStrategyMsg(R"({"msg_type": 100})");
  EXPECT_EQ(appStrategyRows().size(), 3u);
  EXPECT_EQ(reloads, 1);
}

// The clock moves on between the good TIME and the ones that do not parse: a document applied
// again would give a shift smaller by the time that passed.
TEST_F(StrategiesInCase, TimeIsAppliedOnlyWhenItParsed) {
  auto* db = ZEL::OvDatabase::GetInstance();
  ovltest::TestClock clock;
  ovltest::ClockInPlace inPlace(*db, clock);
  const std::int64_t ahead = db->GetClock().wallSeconds() + 3600;
  dispatch->processStrategyMsg(R"({"msg_type": 103, "server_time": "soon"})");
  EXPECT_EQ(db->TimeShift(), 0);
  EXPECT_TRUE(logHas(2, "Recv TIME strategy."));
  dispatch->processStrategyMsg(R"({"msg_type": 103, "server_time": )" + std::to_string(ahead) + "}");
  const std::int64_t shift = db->TimeShift();
  EXPECT_NEAR(static_cast<double>(shift), 3600.0, 2.0);
  clock.setForward(600 * 1000);
  for (const char* doc : {R"({"msg_type": 103, "server_time": "soon"})", R"({"msg_type": 103})"}) {
    dispatch->processStrategyMsg(doc);
    EXPECT_EQ(db->TimeShift(), shift) << doc;
  }
  EXPECT_EQ(logCount(2, "Recv TIME strategy."), 4);
}

TEST_F(StrategiesInCase, PostKeySysInfoAndOtherTypesReachWhatTheyName) {
  dispatch->processStrategyMsg(R"({"msg_type": 102, "start": false, "period": 300})");
  dispatch->processStrategyMsg(R"({"msg_type": 102, "start": 1})");  // no period: not passed on
  EXPECT_EQ(posts, (std::vector<std::pair<bool, std::int32_t>>{{false, 300}}));
  dispatch->processStrategyMsg(R"({"msg_type": 101, "keys": [{"id": 7, "value": "0123456789abcdef"}]})");
  EXPECT_EQ(protocol.keyOf(7), "0123456789abcdef");
  EXPECT_TRUE(logHas(2, "Recv KEY strategy."));
  dispatch->processStrategyMsg(R"({"msg_type": 105})");
  EXPECT_EQ(sysInfo, 1);
  EXPECT_EQ(dispatch->processStrategyMsg(R"({"msg_type": 104})"), 104);
  EXPECT_EQ(dispatch->processStrategyMsg("abc"), 106);
  EXPECT_EQ(posts.size(), 1u);
  EXPECT_EQ(sysInfo, 1);
  EXPECT_EQ(reloads, 0);
}
