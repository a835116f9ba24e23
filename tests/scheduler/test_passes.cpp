// The upload passes and the trim against a real ovl-statsd: what is posted, what is deleted, and
// that no row a pass has not posted is ever deleted by it.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <atomic>
#include <set>
#include <thread>

#include "engine/OvDataProcess.h"
#include "store/AcceptedMark.h"
#include "tests/scheduler/scheduler_fixture.h"
#include "tests/upload/hostile_http.h"

using ovltest::SchedulerTest;

namespace {

class Passes : public SchedulerTest {
 protected:
  // A scheduler that knows the strategies, its timers not started.
  ZEL::OvScheduler& ready(ZEL::SchedulerSettings s) {
    auto& sch = make(std::move(s));
    EXPECT_TRUE(sch.GetStrategy()) << log();
    EXPECT_FALSE(sch.protocol().keysEmpty());
    return sch;
  }
  ZEL::OvScheduler& ready() { return ready(quick()); }
};

struct ActionCase {
  int failingPost;  // 0: none
  int received;     // rows received, the oldest ones
  int messages;
};

}  // namespace

// 250 rows of one application: batches of 40 oldest first; a failed post keeps every row not yet
// acknowledged, rows posted before it are deleted exactly once (after the 5th message, 200 at once).
class ActionPasses : public Passes, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ActionPasses, ActionsGoInBatchesOfFortyAndLeaveOnlyWhenAccepted) {
  const ActionCase c = GetParam();
  serve();
  auto& sch = ready();
  const std::string app = addApp("M", "TTEuMAAA");
  addActions(app, 250);
  if (c.failingPost) failPost(c.failingPost);
  sch.UploadAll();

  EXPECT_EQ(messageCount("msg_type = '5' AND app_id = 12 AND deciphered = 1"), c.messages);
  auto sizes = db().rows("SELECT count(*) FROM actions GROUP BY message_id ORDER BY message_id");
  ASSERT_EQ(sizes.size(), static_cast<size_t>(c.messages));
  for (int i = 0; i < c.messages; ++i) EXPECT_EQ(sizes[i][0], i == 6 ? "10" : "40") << i;
  const auto received = receivedActions();
  ASSERT_EQ(received.size(), static_cast<size_t>(c.received));
  for (int i = 0; i < c.received; ++i) EXPECT_EQ(received.count("row:" + std::to_string(i)), 1u) << i;
  for (const auto& [d, times] : received) EXPECT_EQ(times, 1) << d;
  const auto stored = storedActions(app);
  ASSERT_EQ(stored.size(), static_cast<size_t>(250 - c.received));
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i], "row:" + std::to_string(c.received + i));
  // Every message carries the device id the registry holds.
  const std::string guid = registryText("guid");
  ASSERT_EQ(guid.size(), 36u);
  EXPECT_EQ(messageCount("json_extract(message, '$.device_id') = '" + guid + "'"), c.messages);
}

INSTANTIATE_TEST_SUITE_P(FailingPost, ActionPasses,
                         ::testing::Values(ActionCase{0, 250, 7}, ActionCase{3, 80, 2}, ActionCase{6, 200, 5}),
                         [](const auto& info) { return "post" + std::to_string(info.param.failingPost); });

TEST_F(Passes, AnEventWhosePostFailedStaysAndTheOneBeforeGoes) {
  serve();
  auto& sch = ready();
  addEvents(2);
  failPost(2);
  sch.UploadAll();
  auto got = db().rows("SELECT msg_type, json_extract(message, '$.app_version') FROM messages");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (ovltest::SqliteReader::Row{"0", "v:0"}));
  auto left = ovltest::SqliteReader(traceDb()).rows("SELECT type, version FROM EventTbl");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], (ovltest::SqliteReader::Row{"1", "v:1"}));
}

// An event stored while the clock was two hours behind, posted after it was set right: the message
// carries the time the event was stored under, not the time of the post.
TEST_F(Passes, AnEventCarriesTheTimeItWasStoredUnder) {
  serve();
  auto& sch = ready();
  ovltest::TestClock clock;
  ovltest::ClockInPlace inPlace(store(), clock);
  clock.setForward(-7200 * 1000);
  addEvents(1);
  const auto stored = ovltest::SqliteReader(traceDb()).scalar("SELECT timestamp FROM EventTbl");
  ASSERT_TRUE(stored.has_value());
  clock.setForward(7200 * 1000);
  ASSERT_GT(store().Now() - std::stoll(*stored), 7000);
  sch.UploadAll();
  EXPECT_EQ(db().rows("SELECT json_extract(message, '$.timestamp') FROM messages"),
            (std::vector<ovltest::SqliteReader::Row>{{*stored}}));
}

// A delete the database refuses after an accepted post (another program holds its write lock) is
// said in the log once and holds its table: the passes after it post nothing of the table, each
// trying the delete first, until it goes through; then every row goes out exactly once.
TEST_F(Passes, ARefusedDeleteHoldsItsTableUntilItGoesThroughAndNothingGoesTwice) {
  serve();
  auto& sch = ready();
  const std::string m = addApp("M", "TTEuMAAA"), other = addApp("Other", "T3RoZXIxLjAA");
  addActions(m, 250, 0, "m");
  addActions(other, 10, 0, "o");
  addEvents(3);
  ASSERT_TRUE(store().SetBusyTimeout(50));
  {
    ovltest::SqliteWriter lock(traceDb(), std::chrono::milliseconds(0));
    ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
    for (int pass = 0; pass < 3; ++pass) sch.UploadAll();
    // The first pass: the three events, marked as accepted and then not deleted; with that delete
    // held, a batch of each application deleted at once, which fails too; the two after it: nothing.
    EXPECT_EQ(messageCount(), 5) << log();
    EXPECT_EQ(logCount(4, "Delete Events failed."), 1) << log();
    EXPECT_EQ(logCount(4, "Delete Actions failed for AppId [TTEuMAAA]."), 1);
    EXPECT_EQ(logCount(4, "Delete Actions failed for AppId [T3RoZXIxLjAA]."), 1);
    EXPECT_TRUE(lock.exec("ROLLBACK"));
  }
  EXPECT_EQ(storedActions(m).size(), 250u);
  EXPECT_EQ(storedActions(other).size(), 10u);
  EXPECT_EQ(ovltest::SqliteReader(traceDb()).count("EventTbl"), 3);

  sch.UploadAll();
  const auto received = receivedActions();
  EXPECT_EQ(received.size(), 260u);
  for (const auto& [d, times] : received) EXPECT_EQ(times, 1) << d;
  EXPECT_EQ(db().rows("SELECT json_extract(message, '$.app_version'), count(*) FROM messages "
                      "WHERE CAST(msg_type AS INTEGER) < 5 GROUP BY 1 ORDER BY 1"),
            (std::vector<ovltest::SqliteReader::Row>{{"v:0", "1"}, {"v:1", "1"}, {"v:2", "1"}}));
  EXPECT_TRUE(storedActions(m).empty());
  EXPECT_TRUE(storedActions(other).empty());
  EXPECT_EQ(ovltest::SqliteReader(traceDb()).count("EventTbl"), 0);
}

// What a crash would send again is one message at most: at any moment the rows both received and
// still stored, but for those the mark of accepted rows names (the next start deletes them), are
// those of one message (40 actions, or one event). And the accepted rows are deleted every few
// messages, not only at the pass's end: the received and stored rows, mark or not, stay within
// kMarkedMessages + 1 messages.
TEST_F(Passes, WhatACrashWouldSendAgainIsOneMessageAtMost) {
  serve();
  auto& sch = ready();
  const std::string app = addApp("M", "TTEuMAAA");
  const std::string table = store().ActionTableName(app);
  constexpr int kActions = 4000;  // 100 messages
  addActions(app, kActions);
  addEvents(6);
  fault(R"({"path": "/v2/do", "method": "POST", "count": 200, "delay_ms": 5})");
  std::atomic<bool> done{false};
  std::thread pass([&] {
    sch.UploadAll();
    done = true;
  });
  // The last accepted id of a table the mark names, 0 when it names another table or none.
  auto marked = [&](const std::string& name) -> std::int64_t {
    std::ifstream in(traceDb() + "-accepted", std::ios::binary);
    bool unreadable = false;
    const auto m = ZEL::AcceptedMark::parse(std::string(std::istreambuf_iterator<char>(in), {}), unreadable);
    EXPECT_FALSE(unreadable);
    return m && m->table == name ? m->lastId : 0;
  };
  std::size_t worstActions = 0, worstEvents = 0, worstUnmarked = 0;
  int midway = 0;
  while (!done) {
    // The server's side first, then the mark: what is stored later can only be less, and a mark
    // only moves on.
    const auto received = receivedActions();
    std::set<std::string> events;
    for (const auto& r : db().rows("SELECT json_extract(message, '$.app_version') FROM messages "
                                   "WHERE CAST(msg_type AS INTEGER) < 5"))
      events.insert(r[0]);
    const std::int64_t actionsMark = marked(table), eventsMark = marked("EventTbl");
    std::size_t both = 0, bothUnmarked = 0;
    for (const auto& r : ovltest::SqliteReader(traceDb()).rows("SELECT id, data FROM \"" + table + "\"")) {
      const std::size_t n = received.count(r[1]);
      both += n;
      if (std::stoll(r[0]) > actionsMark) bothUnmarked += n;
    }
    worstActions = std::max(worstActions, both);
    worstUnmarked = std::max(worstUnmarked, bothUnmarked);
    both = 0;
    for (const auto& r : ovltest::SqliteReader(traceDb()).rows("SELECT id, version FROM EventTbl"))
      if (std::stoll(r[0]) > eventsMark) both += events.count(r[1]);
    worstEvents = std::max(worstEvents, both);
    if ((!events.empty() && events.size() < 6) || (!received.empty() && received.size() < kActions)) ++midway;
  }
  pass.join();
  EXPECT_LE(worstEvents, 1u);
  EXPECT_LE(worstUnmarked, 40u);
  EXPECT_LE(worstActions, static_cast<std::size_t>(40 * (ZEL::OvScheduler::kMarkedMessages + 1)));
  EXPECT_GE(midway, 5) << "watched while the pass ran";
  const auto received = receivedActions();
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kActions));
  for (const auto& [d, times] : received) EXPECT_EQ(times, 1) << d;
  EXPECT_TRUE(storedActions(app).empty());
}

// A start whose delete of the rows the last run marked as accepted cannot be made (another program
// holds the database's write lock) posts nothing until it goes through; then only the rows after the
// mark go, once each.
TEST_F(Passes, APassWaitsForTheStartsDeleteOfWhatTheLastRunMarked) {
  serve();
  const std::string app = addApp("M", "TTEuMAAA");
  addActions(app, 100);
  const std::string table = store().ActionTableName(app);
  ASSERT_TRUE(store().MarkActionsAccepted(table, 60));
  ZEL::resetOvDatabaseForTest();
  {
    ovltest::SqliteWriter lock(traceDb(), std::chrono::milliseconds(0));
    ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
    auto& sch = ready();  // the start's delete waits out its busy time and fails
    ASSERT_TRUE(store().SetBusyTimeout(50));
    sch.UploadAll();
    EXPECT_EQ(messageCount(), 0) << log();
    EXPECT_TRUE(lock.exec("ROLLBACK"));
  }
  scheduler->UploadAll();
  const auto received = receivedActions();
  EXPECT_EQ(received.size(), 40u);
  for (const auto& [d, times] : received) EXPECT_EQ(times, 1) << d;
  EXPECT_EQ(received.count("row:59"), 0u);
  EXPECT_EQ(received.count("row:60"), 1u);
  EXPECT_TRUE(storedActions(app).empty());
}

// Above the threshold a table keeps its newest rows down to the target; at the threshold it stays whole.
class Trims : public Passes, public ::testing::WithParamInterface<int> {};

TEST_P(Trims, TrimKeepsTheNewestRowsOfTablesAboveTheThreshold) {
  const int rows = GetParam();
  auto& sch = make(ZEL::SchedulerSettings{});
  const std::string app = addApp("M", "TTEuMAAA");
  addActions(app, rows);
  ASSERT_TRUE(store().Begin());
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(store().InsertEvent({3, "M", "v:" + std::to_string(i), true}));
  ASSERT_TRUE(store().Commit());
  sch.CapTables();
  const int kept = rows > 20000 ? 16000 : rows;
  const auto stored = storedActions(app);
  ASSERT_EQ(stored.size(), static_cast<size_t>(kept));
  EXPECT_EQ(stored.front(), "row:" + std::to_string(rows - kept));
  EXPECT_EQ(stored.back(), "row:" + std::to_string(rows - 1));
  ovltest::SqliteReader trace(traceDb());
  EXPECT_EQ(trace.count("EventTbl"), kept);
  EXPECT_EQ(trace.scalar("SELECT version FROM EventTbl ORDER BY id LIMIT 1"), "v:" + std::to_string(rows - kept));
}

INSTANTIATE_TEST_SUITE_P(Rows, Trims, ::testing::Values(20001, 20000),
                         [](const auto& info) { return "rows" + std::to_string(info.param); });

// A trim while a pass is between posts: the pass deletes only rows it posted, so every row is
// received once, or still stored, or was one of the oldest the trim took; none is both.
TEST_F(Passes, ATrimDuringAPassDeletesNoRowThePassDidNotPost) {
  serve();
  auto s = quick();
  s.trimAbove = 200;
  s.trimTo = 100;
  auto& sch = ready(s);
  const std::string app = addApp("M", "TTEuMAAA");
  addActions(app, 300);
  fault(R"({"path": "/v2/do", "method": "POST", "count": 100, "delay_ms": 150})");
  std::thread pass([&] { sch.UploadAll(); });
  ASSERT_TRUE(ovltest::waitFor([&] { return messageCount() >= 1; }));
  sch.CapTables();
  pass.join();

  const auto received = receivedActions();
  std::set<std::string> stored;
  for (const auto& d : storedActions(app)) stored.insert(d);
  for (int i = 0; i < 300; ++i) {
    const std::string d = "row:" + std::to_string(i);
    const int times = received.count(d) ? received.at(d) : 0;
    EXPECT_LE(times, 1) << d;
    EXPECT_FALSE(times && stored.count(d)) << d << " received and still stored";
    // The trim takes 200 of the oldest at most; any later row is received or stored.
    if (i >= 200) {
      EXPECT_TRUE(times == 1 || stored.count(d)) << d << " lost";
    }
  }
}

// The action worker writes while a pass runs: what it wrote after the pass read is not deleted.
TEST_F(Passes, RowsTheWorkerWritesDuringAPassAreKept) {
  serve();
  auto& sch = ready();
  const std::string app = addApp("M", "TTEuMAAA");
  addActions(app, 400);
  ZEL::OvDataProcess process;
  process.startActionWorker();
  fault(R"({"path": "/v2/do", "method": "POST", "count": 100, "delay_ms": 50})");
  std::thread pass([&] { sch.UploadAll(); });
  for (int i = 400; i < 1400; ++i) {
    ASSERT_TRUE(process.pushAction({5, app, "key", 1, "row:" + std::to_string(i)}));
    if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pass.join();
  process.stopWorkers();
  sch.UploadAll();  // and a second pass takes the rest

  const auto received = receivedActions();
  EXPECT_EQ(received.size(), 1400u);
  for (const auto& [d, times] : received) EXPECT_EQ(times, 1) << d;
  EXPECT_TRUE(storedActions(app).empty());
}

// Messages of two applications: each under its own numeric id, in order; a failure of one
// application's post leaves the next application's rows to be tried.
TEST_F(Passes, AFailedApplicationDoesNotStopTheNext) {
  serve();
  auto& sch = ready();
  const std::string m = addApp("M", "TTEuMAAA"), other = addApp("Other", "T3RoZXIxLjAA");
  addActions(m, 10, 0, "m");
  addActions(other, 10, 0, "o");
  failPost(1);
  sch.UploadAll();
  EXPECT_EQ(storedActions(m).size(), 10u);
  EXPECT_TRUE(storedActions(other).empty());
  EXPECT_EQ(messageCount("app_id = 13 AND deciphered = 1"), 1);
  sch.UploadAll();
  EXPECT_TRUE(storedActions(m).empty());
  EXPECT_EQ(receivedActions().size(), 20u);
}

// Rows that an older build stamped with an overflowed shift: the status tool shows them and a pass
// sends them as stored and deletes them, without harm to either.
TEST_F(Passes, RowsStampedOutOfRangeAreReadWithoutHarm) {
  std::mutex lock;
  std::vector<std::string> bodies;
  ovltest::HostileHttp server([&](ovltest::HostileHttp::Conn& conn) {
    {
      std::lock_guard<std::mutex> hold(lock);
      bodies.push_back(conn.body);
    }
    conn.reply(200, "ok");
  });
  ZEL::SchedulerSettings s = quick();
  s.server = ZEL::ServerSetting{server.url(), 0};
  auto& sch = make(s);
  const std::string app = addApp("M", "TTEuMAAA");
  const std::vector<std::int64_t> stamps{INT64_MIN, INT64_MAX, -1, ZEL::kTimeLimit};
  {
    ovltest::SqliteWriter raw(traceDb());
    for (std::int64_t t : stamps) {
      raw.rows("INSERT INTO EventTbl(type, name, version, timestamp, metrics) VALUES(3, 'M', '1', ?1, 1)", t);
      raw.rows("INSERT INTO \"" + store().ActionTableName(app) +
                   "\"(type, key, count, data, timestamp) VALUES(5, 'k', 1, 'd', ?1)",
               t);
    }
  }
  const auto status = ovltest::run(ovltest::bin("ovlctl"), {"status"});
  EXPECT_LT(status.status, 128) << status.err;
  EXPECT_NE(status.out.find("Waiting: 4 events, 4 actions"), std::string::npos) << status.out;

  sch.UploadAll();
  int events = -1, actions = -1;
  EXPECT_TRUE(store().CountEvents(events));
  EXPECT_TRUE(store().CountActions(app, actions));
  EXPECT_EQ(events, 0);
  EXPECT_EQ(actions, 0);
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(bodies.size(), 5u);  // four events, one batch
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const std::string stamp = "\"timestamp\": \"" + std::to_string(stamps[i]) + "\"";
    EXPECT_NE(bodies[i].find(stamp), std::string::npos) << bodies[i];
    EXPECT_NE(bodies[4].find(stamp), std::string::npos) << bodies[4];
  }
}
