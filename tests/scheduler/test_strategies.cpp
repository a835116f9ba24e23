// The strategy dispatch on "msg_type", as the scheduler's fetches and the message-center bridge
// both reach it.
#include "tests/harness/sqlite_reader.h"
#include "tests/harness/test_clock.h"
#include "tests/harness/trace_db_root_test.h"
#include "upload/StrategyDispatch.h"

// The dispatcher is built in SetUp, on the database of the case's own root.
class StrategiesInCase : public ovltest::TraceDbRootTest {
 protected:
  // The base class goes first because the dispatcher takes the database instance at construction.
  // The hooks only count or record their calls, so each test sees what the dispatcher asked for
  // without a scheduler behind it.
  void SetUp() override {
    TraceDbRootTest::SetUp();
    ZEL::StrategyDispatcher::Hooks h;
    h.reloadAppStrategy = [this] { ++reloads; };
    h.startPost = [this](bool start, std::int32_t period) { posts.push_back({start, period}); };
    h.postSysInfo = [this] { ++sysInfo; };
    dispatch = std::make_unique<ZEL::StrategyDispatcher>(protocol, *ZEL::OvDatabase::GetInstance(), h);
  }
  void TearDown() override {
    // Released before the base class takes down the root whose database it was built on.
    dispatch.reset();
    TraceDbRootTest::TearDown();
  }
  // Reads the trace database through a separate reader, so the tests compare stored rows, with
  // every column as text.
  std::vector<ovltest::SqliteReader::Row> appStrategyRows() {
    return ovltest::SqliteReader(traceDb()).rows("SELECT app_id, app_name, start FROM AppStrategyTbl ORDER BY id");
  }
  int reloads = 0, sysInfo = 0;
  std::vector<std::pair<bool, std::int32_t>> posts;
  ZEL::OvProtocol protocol;
  std::unique_ptr<ZEL::StrategyDispatcher> dispatch;
};

TEST_F(StrategiesInCase, AnAppStrategyRewritesTheTableAndHasItReloadedOnce) {
  // A row from before the message, so the comparison below fails if new rows are merely added to
  // the old ones.
  ASSERT_TRUE(ZEL::OvDatabase::GetInstance()->InsertAppStrategy({1, "Old", true}));
  EXPECT_EQ(dispatch->processStrategyMsg(
                R"({"msg_type": 100, "products": [{"id": 7, "name": "A", "start": 1}, {"id": 8, "name": "B", "start": false},)"
                R"( {"id": "9", "name": "C", "start": "true"}]})"),
            100);
  // Ids and start flags are accepted as numbers, booleans or strings: start 1, false and "true"
  // are stored as 1, 0 and 1.
  EXPECT_EQ(appStrategyRows(), (std::vector<ovltest::SqliteReader::Row>{{"7", "A", "1"}, {"8", "B", "0"}, {"9", "C", "1"}}));
  EXPECT_EQ(reloads, 1);
  // The reload hook here only counts, so the app list stays empty, yet looking up an id by name
  // already works.
  EXPECT_TRUE(protocol.appList().empty());
  EXPECT_EQ(protocol.appIdOf("B"), 8);
  EXPECT_TRUE(logHas(2, "Recv APP strategy."));
  // One that does not parse leaves the table and asks for no reload.
  dispatch->processStrategyMsg(R"({"msg_type": 100})");
  EXPECT_EQ(appStrategyRows().size(), 3u);
  EXPECT_EQ(reloads, 1);
}

// A TIME is applied only when it parsed and names a time from 1970 to 2199; any other leaves the
// shift and the last time received as they were. The clock moves between the good TIME and the
// one tried, so a shift that stayed is told from one set again from the last good time.
TEST_F(StrategiesInCase, TimeIsAppliedOnlyWhenItParsedAndIsInRange) {
  struct Case {
    std::string serverTime;
    bool applied;
    const char* refusal;  // how the log line of a refused one starts
  } cases[] = {
      {"\"soon\"", false, "Parse Time Error: "},
      {"9223372036854775807", false, "Parse Time Error: server_time 9223372036854775807 is out of range."},
      {"-9223372036854775808", false, "Parse Time Error: server_time -9223372036854775808 is out of range."},
      {"-1", false, "Parse Time Error: server_time -1 is out of range."},
      {"7258118400", false, "Parse Time Error: server_time 7258118400 is out of range."},
      {"7258118399", true, nullptr},
      {"0", true, nullptr},
  };
  auto* db = ZEL::OvDatabase::GetInstance();
  ovltest::TestClock clock;
  db->SetClock(&clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverTime);
    const std::int64_t good = db->GetClock().wallSeconds() + 3600;
    dispatch->processStrategyMsg(R"({"msg_type": 103, "server_time": )" + std::to_string(good) + "}");
    const std::int64_t shift = db->TimeShift();
    ASSERT_NEAR(static_cast<double>(shift), 3600.0, 2.0);
    clock.setForward(1000 * 1000);
    dispatch->processStrategyMsg(R"({"msg_type": 103, "server_time": )" + c.serverTime + "}");
    if (c.applied) {
      EXPECT_NEAR(static_cast<double>(db->Now()), std::stod(c.serverTime), 2.0);
      EXPECT_EQ(protocol.serverTime(), std::stoll(c.serverTime));
    } else {
      EXPECT_EQ(db->TimeShift(), shift);
      EXPECT_EQ(protocol.serverTime(), good);
      // Each line names its value, so none is left from an earlier case.
      EXPECT_TRUE(logHasPrefix(4, c.refusal)) << log();
    }
  }
  EXPECT_EQ(logCount(2, "Recv TIME strategy."), 14);
  db->SetClock(nullptr);
}

// Numbers that do not fit their 32 bits are refused by the reading: nothing of them is applied.
TEST_F(StrategiesInCase, NumbersBeyondTheirRangeChangeNothing) {
  ASSERT_TRUE(ZEL::OvDatabase::GetInstance()->InsertAppStrategy({1, "Old", true}));
  dispatch->processStrategyMsg(R"({"msg_type": 101, "keys": [{"id": 7, "value": "0123456789abcdef"}]})");
  for (const std::string doc : {
           R"({"msg_type": 102, "start": true, "period": 2147483648})",
           R"({"msg_type": 102, "start": true, "period": -2147483649})",
           R"({"msg_type": 102, "start": true, "period": 1e10})",
           R"({"msg_type": 100, "products": [{"id": 4294967303, "name": "A", "start": 1}]})",
           R"({"msg_type": 101, "keys": [{"id": 4294967303, "value": "fedcba9876543210"}]})",
       }) {
    SCOPED_TRACE(doc);
    dispatch->processStrategyMsg(doc);
    EXPECT_TRUE(posts.empty());
    EXPECT_EQ(appStrategyRows(), (std::vector<ovltest::SqliteReader::Row>{{"1", "Old", "1"}}));
    EXPECT_EQ(reloads, 0);
    EXPECT_FALSE(protocol.appIdOf("A").has_value());
    EXPECT_EQ(protocol.keyOf(7), "0123456789abcdef");
  }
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
  // The return value is the message type, even for 104, which calls none of the hooks. Text that
  // is not JSON yields 106.
  EXPECT_EQ(dispatch->processStrategyMsg(R"({"msg_type": 104})"), 104);
  EXPECT_EQ(dispatch->processStrategyMsg("abc"), 106);
  // The counts are unchanged since the earlier messages, so neither 104 nor the unreadable text
  // reached a hook.
  EXPECT_EQ(posts.size(), 1u);
  EXPECT_EQ(sysInfo, 1);
  EXPECT_EQ(reloads, 0);
}
