// The data-processing workers on their own: transactions, table creation, the strategy map,
// pruning at start and the drain on stop.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/OvDataProcess.h"
#include "tests/engine/engine_fixture.h"

namespace {

using enginetest::EngineTest;
using ZEL::ActionItem;
using ZEL::EventItem;
using ZEL::OvDataProcess;

ActionItem action(const std::string& appId, int i) {
  ActionItem a;
  a.appId = appId;
  a.key = "k" + std::to_string(i);
  a.count = i;
  a.data = "d" + std::to_string(i);
  return a;
}

class ProcessTest : public EngineTest {
 protected:
  OvDataProcess::Limits fast() {
    OvDataProcess::Limits l;
    l.startPause = std::chrono::milliseconds(0);
    return l;
  }
  // Sizes of the transactions, recorded by the action worker.
  std::vector<std::size_t> commits() {
    std::lock_guard<std::mutex> lock(commitLock_);
    return commits_;
  }
  OvDataProcess::CommitObserver recorder() {
    // A transaction whose "commit" failed (say, because none was begun) is recorded as 0 rows.
    return [this](std::size_t rows, bool committed) {
      std::lock_guard<std::mutex> lock(commitLock_);
      commits_.push_back(committed ? rows : 0);
    };
  }

 private:
  std::mutex commitLock_;
  std::vector<std::size_t> commits_;
};

TEST_F(ProcessTest, QueuedActionsGoInTransactionsOfAtMostOneHundred) {
  OvDataProcess p(fast(), recorder());
  for (int i = 0; i < 250; ++i) p.pushAction(action("TQAA", i));
  p.startActionWorker();
  ASSERT_TRUE(ovltest::waitFor([&] { return commits().size() == 3; }));
  p.stopWorkers();
  EXPECT_EQ(commits(), (std::vector<std::size_t>{100, 100, 50}));
  // Oldest first, nothing reordered across the transactions.
  auto rows = raw().rows("select key, count, data from \"TQAA\" order by id");
  ASSERT_EQ(rows.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(rows[i], (std::vector<std::string>{"k" + std::to_string(i), std::to_string(i), "d" + std::to_string(i)}));
}

TEST_F(ProcessTest, TransactionSizeComesFromTheLimits) {
  auto limits = fast();
  limits.actionsPerTransaction = 7;
  OvDataProcess p(limits, recorder());
  for (int i = 0; i < 15; ++i) p.pushAction(action("TQAA", i));
  p.startActionWorker();
  p.stopWorkers();
  EXPECT_EQ(commits(), (std::vector<std::size_t>{7, 7, 1}));
}

TEST_F(ProcessTest, FirstActionOfAnApplicationCreatesItsTable) {
  OvDataProcess p(fast());
  p.startActionWorker();
  const std::vector<std::string> ids = {"TQAA", "Zm9v+YmFy/QUFB", "a\"b"};
  for (const auto& id : ids) p.pushAction(action(id, 1));
  p.stopWorkers();
  auto db = raw();
  for (const auto& id : ids) {
    EXPECT_TRUE(db.tableExists(id)) << id;
    EXPECT_EQ(db.rows("select key from \"" + (id == "a\"b" ? std::string("a\"\"b") : id) + "\"").size(), 1u) << id;
  }
}

// Events queued while the worker is busy go in transactions as actions do; the rows, their order
// and their contents are those of the queue.
TEST_F(ProcessTest, QueuedEventsGoInTransactionsInQueueOrder) {
  auto* db = openDb();
  OvDataProcess p(fast());
  for (int i = 0; i < 250; ++i) p.pushEvent(EventItem{i % 5, "M" + std::to_string(i), "v", i % 5 == 3});
  auto before = db->Now();
  p.startEventWorker();
  p.stopWorkers();
  auto rows = raw().rows("select type, name, version, metrics, timestamp from EventTbl order by id");
  ASSERT_EQ(rows.size(), 250u);
  for (int i = 0; i < 250; ++i) {
    EXPECT_EQ(rows[i][0], std::to_string(i % 5));
    EXPECT_EQ(rows[i][1], "M" + std::to_string(i));
    EXPECT_EQ(rows[i][3], i % 5 == 3 ? "1" : "0");
    EXPECT_GE(std::stoll(rows[i][4]), before);
  }
}

// A database that takes no writes (here another program holds the write lock longer than the
// service waits) keeps the rows queued; once it takes writes again they are all written, once each,
// in order.
TEST_F(ProcessTest, RowsTheDatabaseRefusedAreWrittenOnceItTakesWritesAgain) {
  auto* db = openDb();
  ASSERT_TRUE(db->SetBusyTimeout(0));
  auto limits = fast();
  limits.retryPause = std::chrono::milliseconds(20);
  OvDataProcess p(limits);
  auto other = raw();
  ASSERT_TRUE(other.exec("begin immediate"));
  p.startEventWorker();
  p.startActionWorker();
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(p.pushAction(action("TQAA", i)));
    if (i % 3 == 0) {
      ASSERT_TRUE(p.pushEvent(EventItem{3, "E" + std::to_string(i), "1", true}));
    }
  }
  ASSERT_TRUE(ovltest::waitFor([&] { return logHasPrefix(4, "Action rows could not be written (database is locked); "); }));
  ASSERT_TRUE(ovltest::waitFor([&] { return logHasPrefix(4, "Event rows could not be written (database is locked); "); }));
  EXPECT_EQ(p.queuedActions(), 150u);
  EXPECT_EQ(p.queuedEvents(), 50u);
  ASSERT_TRUE(other.exec("commit"));
  ASSERT_TRUE(ovltest::waitFor([&] { return p.queuedActions() == 0 && p.queuedEvents() == 0; }));
  p.stopWorkers();
  auto actions = raw().rows("select key, count, data from \"TQAA\" order by id");
  ASSERT_EQ(actions.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(actions[i], (std::vector<std::string>{"k" + std::to_string(i), std::to_string(i), "d" + std::to_string(i)}));
  auto events = raw().rows("select name from EventTbl order by id");
  ASSERT_EQ(events.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(events[i][0], "E" + std::to_string(i * 3));
  EXPECT_TRUE(logHasPrefix(2, "Action rows are written again after"));
}

// A stop while the database takes no writes ends after a few attempts and says what was lost,
// rather than hanging the stop for ever.
TEST_F(ProcessTest, AStopThatCannotWriteEndsAndSaysSo) {
  auto* db = openDb();
  ASSERT_TRUE(db->SetBusyTimeout(0));
  auto limits = fast();
  limits.retryPause = std::chrono::milliseconds(10);
  OvDataProcess p(limits);
  auto other = raw();
  ASSERT_TRUE(other.exec("begin immediate"));
  p.startActionWorker();
  for (int i = 0; i < 5; ++i) p.pushAction(action("TQAA", i));
  p.stopWorkers();
  EXPECT_TRUE(logHas(4, "Action rows lost at stop: the database takes no writes; 5 not written.")) << log();
  EXPECT_TRUE(logHas(2, "Action Thread exit"));
  ASSERT_TRUE(other.exec("commit"));
}

// A row the database refuses for what it is (here a trigger rejects it) is dropped with a line;
// the rows around it are written.
TEST_F(ProcessTest, ARowRefusedForItsContentIsDroppedAndTheOthersWritten) {
  auto* db = openDb();
  ASSERT_TRUE(db->CreateActionTable("TQAA"));
  ASSERT_TRUE(raw().exec("create trigger no_bad before insert on \"TQAA\" when new.key = 'bad' "
                         "begin select raise(abort, 'refused'); end"));
  OvDataProcess p(fast());
  p.startActionWorker();
  p.pushAction(action("TQAA", 1));
  ActionItem bad = action("TQAA", 2);
  bad.key = "bad";
  p.pushAction(bad);
  p.pushAction(action("TQAA", 3));
  p.stopWorkers();
  auto rows = raw().rows("select key from \"TQAA\" order by id");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"k1"}, {"k3"}}));
  EXPECT_TRUE(logHas(4, "Action of [TQAA] dropped: constraint failed."));
}

// Each queue is bounded: past the bound a report is refused (and said once), never queued without end.
TEST_F(ProcessTest, AFullQueueRefusesReportsAndSaysSo) {
  auto limits = fast();
  limits.maxQueuedRows = 3;
  OvDataProcess p(limits);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.pushAction(action("TQAA", i)));
  EXPECT_FALSE(p.pushAction(action("TQAA", 3)));
  EXPECT_FALSE(p.pushAction(action("TQAA", 4)));
  EXPECT_EQ(logCount(4, "Action queue full (3 waiting for the database); new reports are refused."), 1);
  p.startActionWorker();
  p.stopWorkers();
  auto rows = raw().rows("select key from \"TQAA\" order by id");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"k0"}, {"k1"}, {"k2"}}));
  EXPECT_TRUE(p.pushAction(action("TQAA", 5)));  // room again

  auto bytes = fast();
  bytes.maxQueuedBytes = 100;
  OvDataProcess q(bytes);
  ActionItem big = action("TQAA", 6);
  big.data.assign(200, 'x');
  EXPECT_FALSE(q.pushAction(big));
  EXPECT_TRUE(q.pushAction(action("TQAA", 7)));
  // Written rows give their bytes back: one after another, far more than the bound passes.
  q.startActionWorker();
  for (int i = 8; i < 40; ++i) {
    ASSERT_TRUE(q.pushAction(action("TQAA", i))) << i;
    ASSERT_TRUE(ovltest::waitFor([&] { return q.queuedActions() == 0; })) << i;
  }
  q.stopWorkers();
  EXPECT_EQ(raw().count("TQAA"), 3 + 1 + 32);  // p's three, then k7 and the 32 after it
}

// A report that finds its queue full waits for room rather than being refused: it is taken once
// the worker has written a batch. Without room before its deadline it is refused.
TEST_F(ProcessTest, AReportWaitsForRoomInAFullQueue) {
  auto limits = fast();
  limits.maxQueuedRows = 3;
  OvDataProcess p(limits);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.pushAction(action("TQAA", i)));
  using Clock = std::chrono::steady_clock;
  EXPECT_FALSE(p.pushAction(action("TQAA", 90), Clock::now() + std::chrono::milliseconds(50)));
  EXPECT_TRUE(logHasPrefix(3, "Action queue full (3 waiting for the database); reports wait for room."));
  std::atomic<bool> returned{false};
  bool taken = false;
  std::thread waiter([&] {
    taken = p.pushAction(action("TQAA", 3), Clock::now() + std::chrono::seconds(60));
    returned = true;
  });
  // Nothing writes yet: the report is still waiting, not refused.
  EXPECT_FALSE(ovltest::waitFor([&] { return returned.load(); }, std::chrono::milliseconds(300)));
  p.startActionWorker();
  waiter.join();
  EXPECT_TRUE(taken);
  p.stopWorkers();
  auto rows = raw().rows("select key from \"TQAA\" order by id");
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"k0"}, {"k1"}, {"k2"}, {"k3"}}));
  EXPECT_EQ(p.lostAtStop(), 0u);
}

// Failures before a stop do not shorten the stop's own attempts: it tries as often as the limits
// say, a pause apart, before it gives the rows up and counts them.
TEST_F(ProcessTest, AStopAfterLongFailuresStillMakesAllItsAttempts) {
  auto* db = openDb();
  ASSERT_TRUE(db->SetBusyTimeout(0));
  auto limits = fast();
  limits.retryPause = std::chrono::milliseconds(30);
  OvDataProcess p(limits);
  auto other = raw();
  ASSERT_TRUE(other.exec("begin immediate"));
  p.startEventWorker();
  p.startActionWorker();
  for (int i = 0; i < 5; ++i) p.pushAction(action("TQAA", i));
  p.pushEvent(EventItem{3, "E", "1", true});
  ASSERT_TRUE(ovltest::waitFor([&] { return logHasPrefix(4, "Action rows could not be written (database is locked)"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // many more failed attempts than three
  p.stopWorkers();
  for (const char* what : {"Action", "Event"}) {
    for (int a = 1; a <= 3; ++a) {
      const std::string line = std::string(what) + " rows could not be written at stop (database is locked); attempt " +
                               std::to_string(a) + " of 3.";
      EXPECT_EQ(logCount(4, line), 1) << line << "\n" << log();
    }
  }
  EXPECT_TRUE(logHas(4, "Action rows lost at stop: the database takes no writes; 5 not written."));
  EXPECT_TRUE(logHas(4, "Event rows lost at stop: the database takes no writes; 1 not written."));
  EXPECT_EQ(p.lostAtStop(), 6u);
  EXPECT_EQ(p.lossResult() & 0xFF, 5) << "SQLITE_BUSY";
  ASSERT_TRUE(other.exec("commit"));
}

// The two workers and another writer at once, that writer's transactions rolled back: none of the
// workers' rows is lost or doubled.
TEST_F(ProcessTest, WorkersLoseNothingToAnotherThreadsRollback) {
  auto* db = openDb();
  ASSERT_TRUE(db->CreateActionTable("RG9vbWVk"));
  OvDataProcess p(fast());
  p.startEventWorker();
  p.startActionWorker();
  std::atomic<bool> done{false};
  std::thread roller([&] {
    while (!done) {
      if (db->Begin()) {
        for (int i = 0; i < 10; ++i) db->InsertAction(action("RG9vbWVk", i));
        db->Rollback();
      }
      // The lock is not fair: a thread that takes it again at once could keep the workers out.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  constexpr int kRows = 3000;
  for (int i = 0; i < kRows; ++i) {
    p.pushAction(action("TQAA", i));
    p.pushEvent(EventItem{3, "E" + std::to_string(i), "1", true});
  }
  bool drained = ovltest::waitFor([&] { return p.queuedActions() == 0 && p.queuedEvents() == 0; },
                                  std::chrono::seconds(60));
  done = true;
  roller.join();
  ASSERT_TRUE(drained);
  p.stopWorkers();
  auto r = raw();
  EXPECT_EQ(r.count("RG9vbWVk"), 0);
  auto actions = r.rows("select key from \"TQAA\" order by id");
  auto events = r.rows("select name from EventTbl order by id");
  ASSERT_EQ(actions.size(), static_cast<size_t>(kRows));
  ASSERT_EQ(events.size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    EXPECT_EQ(actions[i][0], "k" + std::to_string(i));
    EXPECT_EQ(events[i][0], "E" + std::to_string(i));
  }
}

TEST_F(ProcessTest, EventsAreWrittenOneByOne) {
  OvDataProcess p(fast());
  p.startEventWorker();
  for (int t = 0; t < 5; ++t) p.pushEvent(EventItem{t, "M", "v'1", t == 3});
  p.stopWorkers();
  auto rows = raw().rows("select type, name, version, metrics from EventTbl order by id");
  ASSERT_EQ(rows.size(), 5u);
  for (int t = 0; t < 5; ++t) {
    EXPECT_EQ(rows[t], (std::vector<std::string>{std::to_string(t), "M", "v'1", t == 3 ? "1" : "0"}));
  }
}

TEST_F(ProcessTest, StopWritesWhatIsStillQueued) {
  OvDataProcess p(fast());
  p.startEventWorker();
  p.startActionWorker();
  for (int i = 0; i < 2000; ++i) {
    p.pushAction(action("TQAA", i));
    if (i % 4 == 0) p.pushEvent(EventItem{1, "M", "", false});
  }
  p.stopWorkers();
  EXPECT_EQ(raw().count("TQAA"), 2000);
  EXPECT_EQ(raw().count("EventTbl"), 500);
  EXPECT_TRUE(logHas(2, "Event Thread exit"));
  EXPECT_TRUE(logHas(2, "Action Thread exit"));
}

TEST_F(ProcessTest, StoppingIdleWorkersLogsTheirExit) {
  {
    OvDataProcess p(fast());
    p.startEventWorker();
    p.startActionWorker();
  }
  EXPECT_EQ(logCount(2, "Event Thread exit"), 1);
  EXPECT_EQ(logCount(2, "Action Thread exit"), 1);
}

TEST_F(ProcessTest, RegistersItselfWithTheDatabaseWhileItLives) {
  auto* db = openDb();
  {
    OvDataProcess p(fast());
    EXPECT_EQ(db->GetDataProcess(), &p);
  }
  EXPECT_EQ(db->GetDataProcess(), nullptr);
}

TEST_F(ProcessTest, StrategyDecidesWhichApplicationsAreEnabled) {
  auto* db = openDb();
  OvDataProcess p(fast());
  EXPECT_TRUE(p.isAppEnabled("A"));
  EXPECT_TRUE(p.isAppEnabled("anything"));

  ASSERT_TRUE(db->InsertAppStrategy({1, "A", true}));
  ASSERT_TRUE(db->InsertAppStrategy({2, "B", false}));
  ASSERT_TRUE(db->InsertAppStrategy({3, "C", false}));
  ASSERT_TRUE(db->InsertAppStrategy({4, "C", true}));  // a later row replaces an earlier one
  p.loadAppStrategy();
  ASSERT_TRUE(ovltest::waitFor([&] { return p.strategySize() == 3; }));
  struct Case {
    const char* name;
    bool enabled;
  };
  for (const Case& c : {Case{"A", true}, Case{"B", false}, Case{"C", true}, Case{"other", false}}) {
    EXPECT_EQ(p.isAppEnabled(c.name), c.enabled) << c.name;
  }

  // An emptied table (a strategy that lists no application) collects everything again.
  ASSERT_TRUE(raw().exec("delete from AppStrategyTbl"));
  p.loadAppStrategy();
  ASSERT_TRUE(ovltest::waitFor([&] { return p.strategySize() == 0; }));
  for (const char* name : {"A", "B", "C", "other"}) EXPECT_TRUE(p.isAppEnabled(name)) << name;
}

// A reload asked through the database while the object is being destroyed, or after, does nothing.
TEST_F(ProcessTest, AReloadThroughTheDatabaseNeverReachesAnObjectThatIsGoing) {
  auto* db = openDb();
  ASSERT_TRUE(db->InsertAppStrategy({1, "A", true}));
  std::atomic<bool> done{false};
  std::atomic<int> reloads{0};
  std::thread asker([&] {
    while (!done.load()) {
      OvDataProcess::reloadThrough(*db);
      reloads.fetch_add(1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    OvDataProcess p(fast());
    ASSERT_TRUE(ovltest::waitFor([&] {
      OvDataProcess::reloadThrough(*db);
      return p.strategySize() == 1;
    }));
  }
  ASSERT_TRUE(ovltest::waitFor([&] { return reloads.load() > 20; }));
  done.store(true);
  asker.join();
  EXPECT_EQ(db->GetDataProcess(), nullptr);
  OvDataProcess::reloadThrough(*db);  // none there: nothing happens
}

// At start the tables of applications that hold nothing go, and so do their AppInfoTbl rows.
TEST_F(ProcessTest, StartDropsEmptyApplicationTables) {
  auto* db = openDb();
  struct Case {
    std::string id;
    int rows;          // -1: no table at all
    bool traceTable;   // a "<id>_trace" table exists
    bool tableKept, infoKept;
  };
  const std::vector<Case> cases = {
      {"RW1wdHk", 0, false, false, false},   // empty table: dropped and forgotten
      {"RnVsbA", 2, false, true, true},      // holds rows: kept
      {"Tm9UYWJsZQ", -1, false, false, false},  // never stored an action: forgotten
      {"VHJhY2U", 0, true, false, true},     // empty, but a trace table keeps its record
      {"Zm9v+YmFy/QUFB", 0, false, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->InsertAppInfo({c.id, "n" + c.id, "v"}));
    if (c.rows >= 0) {
      ASSERT_TRUE(db->CreateActionTable(c.id));
    }
    for (int i = 0; i < c.rows; ++i) ASSERT_TRUE(db->InsertAction(action(c.id, i)));
    if (c.traceTable) {
      ASSERT_TRUE(raw().exec("create table \"" + c.id + "_trace\"(x)"));
    }
  }
  OvDataProcess p(fast());
  auto r = raw();
  for (const auto& c : cases) {
    EXPECT_EQ(r.tableExists(c.id), c.tableKept) << c.id;
    EXPECT_EQ(db->GetAppInfo(c.id).appId == c.id, c.infoKept) << c.id;
  }
  EXPECT_EQ(r.count("RnVsbA"), 2);
}

TEST_F(ProcessTest, WorkersStartOnlyOnce) {
  OvDataProcess p(fast());
  p.startActionWorker();
  p.startActionWorker();
  p.startEventWorker();
  p.startEventWorker();
  p.pushAction(action("TQAA", 1));
  p.stopWorkers();
  EXPECT_EQ(raw().count("TQAA"), 1);
  EXPECT_EQ(logCount(2, "Action Thread exit"), 1);
}

}  // namespace
