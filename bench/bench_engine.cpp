// The trace engine end to end: reports handed to OvDataFilter until their rows are committed in the
// trace database by the workers (queue, action worker with its transactions, event worker), and
// what a caller of the facade pays per report while the workers write in the background.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_root.h"
#include "engine/OvDataFilter.h"
#include "store/OvDatabase_test.h"

namespace {

// A second connection on the trace database that sees only committed rows. It asks for the
// largest row id (ids only grow), which SQLite answers from the end of the table without a scan,
// so its short read lock barely disturbs the writers.
class CommittedRows {
 public:
  explicit CommittedRows(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) close();
  }
  ~CommittedRows() { close(); }
  CommittedRows(const CommittedRows&) = delete;
  CommittedRows& operator=(const CommittedRows&) = delete;

  // Rows of table, 0 while the table does not exist or the database is locked by a commit.
  std::int64_t count(const std::string& table) {
    if (!db_) return 0;
    std::string sql = "select max(id) from \"" + table + "\"";
    sqlite3_stmt* st = nullptr;
    std::int64_t n = 0;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }

 private:
  void close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  sqlite3* db_ = nullptr;
};

struct Engine {
  ovlbench::BenchRoot root;
  std::unique_ptr<ZEL::OvDataFilter> filter;
  std::unique_ptr<CommittedRows> rows;
  std::string appId;
  std::int64_t actionsSent = 0;
  std::int64_t eventsSent = 0;

  Engine() {
    ZEL::resetOvDatabaseForTest();
    filter = std::make_unique<ZEL::OvDataFilter>();
    appId = filter->registerApp("BenchApp", "1.0.0");
    rows = std::make_unique<CommittedRows>(root.traceDb());
  }
  ~Engine() {
    rows.reset();
    filter.reset();  // the workers write what is still queued, then end
    ZEL::resetOvDatabaseForTest();
  }

  // Waits until table holds n committed rows; false after a minute without getting there.
  bool waitFor(const std::string& table, std::int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (rows->count(table) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
};

std::unique_ptr<Engine> g_engine;

void startEngine(const benchmark::State&) { g_engine = std::make_unique<Engine>(); }
void stopEngine(const benchmark::State&) { g_engine.reset(); }

const std::string kActionName = "MainWindow.Toolbar.Export";
const std::string kActionData(64, 'd');

// One iteration: Arg actions through logAction, then wait until all of them are committed.
void BM_ActionsToDatabase(benchmark::State& state) {
  Engine& e = *g_engine;
  const auto burst = state.range(0);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < burst; ++i) e.filter->logAction(e.appId, kActionName, kActionData);
    e.actionsSent += burst;
    if (!e.waitFor(e.appId, e.actionsSent)) {
      state.SkipWithError("actions did not reach the database");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_ActionsToDatabase)
    ->ArgName("burst")
    ->Arg(100)
    ->Arg(5000)
    ->Setup(startEngine)
    ->Teardown(stopEngine)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// What a caller of the facade waits per action: the queue append only. Every so often the clock
// stops until the workers have caught up, so that the queue stays short.
void BM_LogActionCall(benchmark::State& state) {
  Engine& e = *g_engine;
  constexpr std::int64_t kDrainEvery = 10000;
  std::int64_t n = 0;
  for (auto _ : state) {
    e.filter->logAction(e.appId, kActionName, kActionData);
    if (++n % kDrainEvery == 0) {
      state.PauseTiming();
      e.actionsSent += kDrainEvery;
      e.waitFor(e.appId, e.actionsSent);
      state.ResumeTiming();
    }
  }
  e.actionsSent += n % kDrainEvery;
  state.SetItemsProcessed(state.iterations());
}
// A fixed count: each drain costs far more wall time than the calls it follows.
BENCHMARK(BM_LogActionCall)->Iterations(100000)->Setup(startEngine)->Teardown(stopEngine);

// Events are written one by one, each its own commit. Type 1 is recorded without log lines.
void BM_EventsToDatabase(benchmark::State& state) {
  Engine& e = *g_engine;
  const auto burst = state.range(0);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < burst; ++i) e.filter->logEvent(e.appId, 1);
    e.eventsSent += burst;
    if (!e.waitFor("EventTbl", e.eventsSent)) {
      state.SkipWithError("events did not reach the database");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_EventsToDatabase)
    ->ArgName("burst")
    ->Arg(20)
    ->Setup(startEngine)
    ->Teardown(stopEngine)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
