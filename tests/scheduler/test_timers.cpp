// The scheduler's timers, strategies and threads: POST strategies, the drop timer, the exit rule,
// the clock watcher, its log lines and its stop.
#include "tests/scheduler/scheduler_fixture.h"

using ovltest::SchedulerTest;

namespace {

class Timers : public SchedulerTest {
 protected:
  // A server address where nothing listens.
  ZEL::SchedulerSettings unreachable() {
    ZEL::SchedulerSettings s = quick();
    s.server = ZEL::ServerSetting{"http://127.0.0.1:" + std::to_string(ovltest::freePort()), 0};
    return s;
  }
};

struct PeriodCase {
  int period;
  int expected;
};

}  // namespace

// A POST period is bounded to 60..14400; one of 0 runs a pass at once, on its own thread.
TEST_F(Timers, PostPeriodsAreBoundedAndZeroPostsAtOnce) {
  serve();
  ZEL::SchedulerSettings s = quick();
  s.minPostPeriod = 60;
  s.postPeriod = 3600;  // no timer fires in this case
  auto& sch = make(s);
  const std::string app = addApp("M", "TTEuMAAA");
  addActions(app, 50);
  ASSERT_TRUE(sch.GetStrategy());  // its POST strategy's period of 1 is raised to 60
  EXPECT_EQ(sch.postPeriod(), 60);
  for (const PeriodCase& c : {PeriodCase{30, 60}, PeriodCase{20000, 14400}, PeriodCase{300, 300}}) {
    sch.StartPost(true, c.period);
    EXPECT_EQ(sch.postPeriod(), c.expected) << c.period;
  }
  EXPECT_TRUE(logHas(2, "start post: 1, period: 30"));
  EXPECT_EQ(messageCount(), 0);
  sch.StartPost(true, 0);
  EXPECT_EQ(sch.postPeriod(), 300);
  ASSERT_TRUE(ovltest::waitFor([&] { return receivedActions().size() == 50; })) << log();
  ASSERT_TRUE(ovltest::waitFor([&] { return storedActions(app).empty(); }));
}

// Before the APP and KEY strategies are known a pass would send every message bare and delete its
// rows: none runs. The scheduler is left running for as long as a pass takes here, and once the
// strategies are known the same request posts everything.
TEST_F(Timers, AnImmediatePassWaitsForTheStrategies) {
  serve();
  ZEL::SchedulerSettings s = quick();
  s.postPeriod = 3600;
  const std::string app = addApp("M", "TTEuMAAA");
  addActions(app, 5);
  auto& sch = make(s);
  sch.StartPost(true, 0);
  EXPECT_FALSE(ovltest::waitFor([&] { return messageCount() > 0; }, std::chrono::seconds(2)));
  EXPECT_EQ(storedActions(app).size(), 5u);
  ASSERT_TRUE(sch.GetStrategy()) << log();
  sch.StartPost(true, 0);
  ASSERT_TRUE(ovltest::waitFor([&] { return storedActions(app).empty(); })) << log();
  EXPECT_EQ(receivedActions().size(), 5u);
  EXPECT_EQ(messageCount(), messageCount("bare = 0 AND deciphered = 1"));
}

// POST start false: the drop timer takes over and, with the server reachable, does not post.
TEST_F(Timers, PostSwitchedOffHandsOverToTheDropTimer) {
  serve(ovltest::statsdConfig(false, 1));
  ZEL::SchedulerSettings s = quick();
  s.logEvery = 1;  // a line from the second expiry on
  auto& sch = make(s);
  const std::string app = addApp("M", "TTEuMAAA");
  addActions(app, 5);
  sch.Start();
  ASSERT_TRUE(ovltest::waitFor([&] { return sch.dropExpiries() >= 3; })) << log();
  EXPECT_TRUE(logHas(2, "start post: 0, period: 1"));
  EXPECT_TRUE(logHas(2, "Drop Timer Expired."));
  EXPECT_FALSE(sch.postSwitch());
  EXPECT_EQ(messageCount(), 0);
  EXPECT_EQ(storedActions(app).size(), 5u);
}

// No server from the start: the fetch fails at POST, drop rounds trim the tables, and after the
// budget the exit is asked for once, with its line; what is stored stays (the newest rows).
TEST_F(Timers, AnUnreachableServerEndsInDropRoundsThenTheExit) {
  ZEL::SchedulerSettings s = unreachable();
  s.exitBudget = 3;
  s.trimAbove = 5;
  s.trimTo = 3;
  auto& sch = make(s);
  addEvents(8);
  sch.Start();
  ASSERT_TRUE(ovltest::waitFor([&] { return exits.load() > 0; }, std::chrono::seconds(60))) << log();
  EXPECT_TRUE(logHas(2, "Start to get POST strategy failed."));
  EXPECT_TRUE(logHas(2, "Exit timeout in Drop Timer."));
  EXPECT_EQ(sch.dropExpiries(), 3);
  EXPECT_EQ(sch.exitSeconds(), 3);
  scheduler.reset();
  EXPECT_EQ(exits.load(), 1);
  auto left = ovltest::SqliteReader(traceDb()).rows("SELECT version FROM EventTbl ORDER BY id");
  EXPECT_EQ(left, (std::vector<ovltest::SqliteReader::Row>{{"v:5"}, {"v:6"}, {"v:7"}}));
}

// A drop round counts its own seconds, not a post period: with a period of an hour, the budget of
// five seconds takes five one-second drop rounds.
TEST_F(Timers, DropRoundsCountTheirOwnSecondsTowardsTheExit) {
  ZEL::SchedulerSettings s = unreachable();
  s.exitBudget = 5;
  auto& sch = make(s);
  sch.Start();
  ASSERT_TRUE(ovltest::waitFor([&] { return sch.dropExpiries() >= 1; }, std::chrono::seconds(30)));
  sch.StartPost(true, 3600);
  ASSERT_TRUE(ovltest::waitFor([&] { return exits.load() > 0; }, std::chrono::seconds(60))) << log();
  EXPECT_EQ(sch.dropExpiries(), 5);
  EXPECT_EQ(sch.exitSeconds(), 5);
}

// Post rounds count the period they were armed with; the exit comes from the post timer.
TEST_F(Timers, PostRoundsEndInTheExitFromThePostTimer) {
  serve();
  ZEL::SchedulerSettings s = quick();
  s.exitBudget = 3;
  auto& sch = make(s);
  sch.Start();
  ASSERT_TRUE(ovltest::waitFor([&] { return exits.load() > 0; }, std::chrono::seconds(60))) << log();
  EXPECT_TRUE(logHas(2, "Exit timeout in Post Timer."));
  EXPECT_EQ(sch.exitSeconds(), 3);
}

// The 11th and the 21st expiry write the line, and no other: of the post timer with a server, of the
// drop timer without one.
class ExpiryLines : public Timers, public ::testing::WithParamInterface<bool> {};

TEST_P(ExpiryLines, EveryTenthExpiryAfterTheFirstTenWritesItsLine) {
  const bool drop = GetParam();
  const std::string line = drop ? "Drop Timer Expired." : "Post Timer Expired.";
  if (!drop) serve();
  auto& sch = make(drop ? unreachable() : quick());
  auto expiries = [&] { return drop ? sch.dropExpiries() : sch.postExpiries(); };
  sch.Start();
  ASSERT_TRUE(ovltest::waitFor([&] { return logHas(2, line); }, std::chrono::seconds(60)));
  EXPECT_GE(expiries(), 11);
  ASSERT_TRUE(ovltest::waitFor([&] { return expiries() >= 22; }, std::chrono::seconds(90)));
  EXPECT_EQ(logCount(2, line), 2);
}

INSTANTIATE_TEST_SUITE_P(Timer, ExpiryLines, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "drop" : "post"; });

// A clock set forward by an hour moves the shift back by an hour and saves it; a suspend of an
// hour (both clocks move) and a step of 30 s leave it alone.
TEST_F(Timers, TheClockWatcherTellsASetClockFromASuspend) {
  ovltest::TestClock clock;
  store().SetClock(&clock);
  serve();
  auto& sch = make(unreachable());
  sch.Start();
  auto settle = [&] {
    const int seen = sch.clockChecks();
    ASSERT_TRUE(ovltest::waitFor([&] { return sch.clockChecks() >= seen + 3; }));
  };
  settle();
  clock.suspend(3600 * 1000);
  settle();
  clock.setForward(30 * 1000);
  settle();
  EXPECT_EQ(store().TimeShift(), 0);
  clock.setForward(3600 * 1000);
  ASSERT_TRUE(ovltest::waitFor([&] { return store().TimeShift() != 0; }));
  EXPECT_EQ(store().TimeShift(), -3600);
  EXPECT_EQ(registryText("shift"), "-3600");
  scheduler.reset();
  store().SetClock(nullptr);
}

// Stop wakes the time thread: with a sleep of ten minutes, the destruction still returns.
TEST_F(Timers, StopWakesTheTimeThreadFromItsSleep) {
  ZEL::SchedulerSettings s = unreachable();
  s.clockSleep = std::chrono::minutes(10);
  make(s).Start();
  ASSERT_TRUE(ovltest::waitFor([&] { return logHas(2, "Time thread start."); }));
  scheduler.reset();
  EXPECT_TRUE(logHas(2, "Time thread exit."));
}

// A server that answers 500 for a while: nothing leaves the database meanwhile, and everything
// arrives once, after it recovers.
TEST_F(Timers, A500ForAWhileLosesNothing) {
  serve();
  const std::string app = addApp("M", "TTEuMAAA");
  addActions(app, 100);
  addEvents(3);
  fault(R"({"path": "/v2/do", "method": "POST", "count": 1000, "status": 500})");
  auto& sch = make(quick());
  sch.Start();
  ASSERT_TRUE(ovltest::waitFor([&] {
    auto n = db().scalar("SELECT count(*) FROM requests WHERE method = 'POST' AND status = 500");
    return n && std::stoi(*n) >= 6;
  }, std::chrono::seconds(60)));
  EXPECT_EQ(storedActions(app).size(), 100u);
  EXPECT_EQ(ovltest::SqliteReader(traceDb()).count("EventTbl"), 3);
  fault(R"({"clear": true})");
  ASSERT_TRUE(ovltest::waitFor([&] { return storedActions(app).empty() && messageCount("msg_type = '5'") == 3; },
                               std::chrono::seconds(60)));
  ASSERT_TRUE(ovltest::waitFor([&] { return ovltest::SqliteReader(traceDb()).count("EventTbl") == 0; }));
  const auto received = receivedActions();
  EXPECT_EQ(received.size(), 100u);
  for (const auto& [d, times] : received) EXPECT_EQ(times, 1) << d;
  EXPECT_EQ(messageCount("CAST(msg_type AS INTEGER) < 5"), 3);
}

// A server that refuses every post keeps the scheduler on the post timer: the tables are trimmed
// there too, after each pass.
TEST_F(Timers, RefusedPostsStillLetTheTablesBeTrimmed) {
  serve();
  fault(R"({"path": "/v2/do", "method": "POST", "count": 100000, "status": 500})");
  ZEL::SchedulerSettings s = quick();
  s.trimAbove = 5;
  s.trimTo = 3;
  addEvents(8);
  auto& sch = make(s);
  sch.Start();
  ASSERT_TRUE(ovltest::waitFor([&] { return ovltest::SqliteReader(traceDb()).count("EventTbl") == 3; },
                               std::chrono::seconds(60)))
      << log();
  EXPECT_EQ(sch.dropExpiries(), 0);
  EXPECT_EQ(messageCount(), 0);
  auto left = ovltest::SqliteReader(traceDb()).rows("SELECT version FROM EventTbl ORDER BY id");
  EXPECT_EQ(left, (std::vector<ovltest::SqliteReader::Row>{{"v:5"}, {"v:6"}, {"v:7"}}));
}
