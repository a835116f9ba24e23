// The data-processing workers on their own: transactions, table creation, the strategy map,
// pruning at start and the drain on stop.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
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

  // An emptied table leaves the strategy in memory as it was.
  ASSERT_TRUE(raw().exec("delete from AppStrategyTbl"));
  p.loadAppStrategy();
  p.loadAppStrategy();
  EXPECT_EQ(p.strategySize(), 3u);
  EXPECT_FALSE(p.isAppEnabled("B"));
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
