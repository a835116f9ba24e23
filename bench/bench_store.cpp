// The trace store on a real SQLite file: action rows written one by one (each its own commit) against
// rows written inside transactions as the action worker does (100 rows by default), and event rows,
// which the event worker writes one by one.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_root.h"
#include "servicelog/servicelog.h"
#include "store/OvDatabase.h"

namespace {

const std::string kAppId = "QmVuY2hBcHAxLjAuMAAA";  // app id of "BenchApp" + "1.0.0" ("A" pads)

std::unique_ptr<ovlbench::BenchRoot> g_root;
std::unique_ptr<ZEL::OvDatabase> g_db;

void openDb(const benchmark::State&) {
  g_root = std::make_unique<ovlbench::BenchRoot>();
  g_db = std::make_unique<ZEL::OvDatabase>(getDataFolder() + "/tavrin_zel.db");
  g_db->CreateActionTable(kAppId);
}
void closeDb(const benchmark::State&) {
  g_db.reset();
  g_root.reset();
}

ZEL::ActionItem action() {
  ZEL::ActionItem item;
  item.appId = kAppId;
  item.key = "MainWindow.Toolbar.Export";
  item.data = std::string(64, 'd');
  return item;
}

void checked(benchmark::State& state, bool ok) {
  if (!ok) state.SkipWithError("the database refused the row");
}

// Every row is a transaction of its own, committed (and synced) before the next.
void BM_InsertActionAutocommit(benchmark::State& state) {
  const ZEL::ActionItem item = action();
  for (auto _ : state) checked(state, g_db->InsertAction(item));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertActionAutocommit)->Setup(openDb)->Teardown(closeDb)->UseRealTime();

// One iteration is one transaction of Arg rows; items are rows.
void BM_InsertActionInTransaction(benchmark::State& state) {
  const ZEL::ActionItem item = action();
  const auto rows = state.range(0);
  for (auto _ : state) {
    checked(state, g_db->Begin());
    for (std::int64_t i = 0; i < rows; ++i) checked(state, g_db->InsertAction(item));
    checked(state, g_db->Commit());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_InsertActionInTransaction)
    ->ArgName("rows")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Setup(openDb)
    ->Teardown(closeDb)
    ->UseRealTime();

// As the event worker writes a start event.
void BM_InsertEvent(benchmark::State& state) {
  ZEL::EventItem item;
  item.type = 3;
  item.name = "BenchApp";
  item.version = "1.0.0";
  item.metrics = true;
  for (auto _ : state) checked(state, g_db->InsertEvent(item));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertEvent)->Setup(openDb)->Teardown(closeDb)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
