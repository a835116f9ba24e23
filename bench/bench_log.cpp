// The service log: entries per second through writeLog, from one thread and from eight threads
// contending for the process-wide log lock; every entry is formatted, written and flushed at once.
// One call site writes them all, so the repeat limit is lifted for those rows; the repeated rows
// keep it and measure what a flood of one site costs once its allowance is spent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bench/bench_root.h"
#include "servicelog/servicelog.h"
#include "servicelog/servicelog_test.h"

namespace {

std::unique_ptr<ovlbench::BenchRoot> g_root;

void freshRoot(const benchmark::State&) {
  g_root = std::make_unique<ovlbench::BenchRoot>();
  // The first entry opens the file; that cost belongs to start-up, not to each entry.
  writeLog(2, "%s", "Benchmark start.");
}
void freshRootAllWritten(const benchmark::State& state) {
  freshRoot(state);
  ovl::platform::LineLimits limits;
  limits.allowance = ~0u;
  setServiceLogLimitsForTest(limits);
}
void dropRoot(const benchmark::State&) { g_root.reset(); }

// Header "[2]" plus weekday, time and date (23 characters), and two CR LF line ends.
constexpr std::int64_t kEntryOverhead = 3 + 23 + 2 + 2;
constexpr std::int64_t kMaxEntry = 1022 + 2;

// Arg: message length in bytes (1022 and more are cut to the buffer).
void BM_WriteLog(benchmark::State& state) {
  const std::string msg(static_cast<std::size_t>(state.range(0)), 'x');
  int i = 0;
  for (auto _ : state) writeLog(2, "%s %d", msg.c_str(), ++i);
  const std::int64_t entry = std::min<std::int64_t>(kEntryOverhead + state.range(0) + 8, kMaxEntry);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * entry);
}
BENCHMARK(BM_WriteLog)->Arg(40)->Arg(400)->Arg(2000)->Setup(freshRootAllWritten)->Teardown(dropRoot);
BENCHMARK(BM_WriteLog)->Arg(40)->Threads(8)->UseRealTime()->Setup(freshRootAllWritten)->Teardown(dropRoot);

// One site past its allowance: each line is composed and counted, not written.
void BM_WriteLogRepeated(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) writeLog(2, "DataBase is not ready for AppId [X%d] with event [%d].", ++i, 3);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLogRepeated)->Setup(freshRoot)->Teardown(dropRoot);
BENCHMARK(BM_WriteLogRepeated)->Threads(8)->UseRealTime()->Setup(freshRoot)->Teardown(dropRoot);

// Level 1 is dropped before the lock: what a debug trace costs its caller.
void BM_WriteLogLevel1(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) writeLog(1, "HB: %d", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLogLevel1)->Setup(freshRoot)->Teardown(dropRoot);
BENCHMARK(BM_WriteLogLevel1)->Threads(8)->UseRealTime()->Setup(freshRoot)->Teardown(dropRoot);

}  // namespace

BENCHMARK_MAIN();
