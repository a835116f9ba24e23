// An upload pass of 100000 stored actions to a running ovl-statsd (OvScheduler::UploadAll: batches
// of 40, one request at a time, deletes every 200 rows), against a raw libcurl loop that POSTs the
// same bodies over one kept-alive connection to the same server, in the same run; rows per second of
// each and their ratio (goal: the pass reaches >= 70 % of the raw loop).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_root.h"
#include "platform/registry/registry.h"
#include "store/OvDatabase.h"
#include "sysinfo/Regkey.h"
#include "upload/OvScheduler.h"

namespace {

// Doubles as the numerator of both rates and as the number of rows written to the store; it should
// stay a multiple of the page size of 40, so that each body holds a full page.
constexpr int kRows = 100000;
constexpr double kGoal = 0.70;
const char* const kConfig =
    R"({"apps": [{"name": "Bench", "id": 30, "start": true, "key": "B0123456789abcde"}], "post": {"start": true, "period": 60}})";

// Follows the link to the running executable, so ovl-statsd is looked for beside the benchmark
// whatever the working directory is.
std::string binDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// ovl-statsd on a free loopback port inside the root; stopped when this goes.
class Statsd {
 public:
  // Forks, starts the server in the child and waits in the parent until the server has written its
  // port to the port file. If no port appears, port_ stays 0 and ok() is false.
  explicit Statsd(const std::string& root) {
    const std::string portFile = root + "/statsd.port", config = root + "/statsd.json";
    std::ofstream(config) << kConfig;
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string exe = binDir() + "/ovl-statsd", db = root + "/statsd.db";
      ::execl(exe.c_str(), exe.c_str(), "--port-file", portFile.c_str(), "--db", db.c_str(), "--config", config.c_str(),
              "--exit-with-parent", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // At most 3000 rounds of 10 ms, so about 30 seconds, and the wait ends as soon as a port is
    // read.
    for (int i = 0; i < 3000 && port_ == 0; ++i) {
      std::ifstream in(portFile);
      // The file may not exist yet or may still be empty; the reset to 0 keeps the loop going.
      if (!(in >> port_)) port_ = 0;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits for the child after the signal, so no zombie stays and the server has ended before the
  // root holding its files goes: the run declares the root first, and locals are destroyed in
  // reverse order.
  ~Statsd() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ > 0; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Claims the whole chunk as consumed, since libcurl takes a different count for a write error;
// without a callback the replies would land on standard output.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct Figures {
  double pass = 0, raw = 0;  // rows per second
};
// Filled by the run and read by main after the benchmarks; raw stays 0 when a run is skipped
// early, and then no summary is printed.
Figures g_figures;

// One run: the same 100000 rows, first as the bodies the pass will send (built by the protocol the
// scheduler uses), posted by the raw loop; then the pass itself.
void BM_UploadPassAgainstRawLoop(benchmark::State& state) {
  for (auto _ : state) {
    ovlbench::BenchRoot root;
    Statsd statsd(root.path());
    if (!root.ok() || !statsd.ok()) {
      state.SkipWithError("no root or no ovl-statsd");
      return;
    }
    HKEY key = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
    // The handle is closed at once: the key only has to exist before the scheduler is built.
    if (key) RegCloseKey(key);
    ZEL::SchedulerSettings settings;
    settings.server = ZEL::ServerSetting{statsd.url(), 0};
    ZEL::OvScheduler scheduler(settings);
    ZEL::OvDatabase& db = scheduler.database();
    const std::string app = "QmVuY2gxLjAA";
    db.InsertAppInfo({app, "Bench", "1.0"});
    db.CreateActionTable(app);
    // A single transaction around the fill, so that it does not commit 100000 times.
    db.Begin();
    for (int i = 0; i < kRows; ++i)
      db.InsertAction({5, app, "MainWindow.Toolbar.Export", 1, "format=pdf;pages=" + std::to_string(i) + ";size=A4"});
    db.Commit();
    if (!scheduler.GetStrategy()) {
      state.SkipWithError("no strategies from ovl-statsd");
      return;
    }

    std::vector<std::string> bodies;
    std::vector<ZEL::StoredAction> rows;
    ZEL::OvProtocol& p = scheduler.protocol();
    // Pages through the rows by id: the cursor becomes the last id read, so 100000 rows make 2500
    // bodies of 40. Nothing is deleted here, which leaves every row for the pass.
    for (std::int64_t cursor = 0; db.ReadActions(app, cursor, 40, rows) && !rows.empty(); cursor = rows.back().id) {
      p.clearActions();
      const std::string header =
          p.buildHeader({ZEL::kMsgActions, "Bench", "1.0", std::to_string(db.Now()), db.EnsureDeviceId()});
      for (const auto& r : rows) p.addAction({r.key, r.count, r.data, r.timestamp});
      bodies.push_back(p.wrap(p.buildActions(header)));
    }

    // One handle for all requests, because libcurl keeps the connection in the handle and reuses
    // it.
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain");
    headers = curl_slist_append(headers, "Connection: Keep-Alive");
    const std::string endpoint = statsd.url() + "/v2/do";
    curl_easy_setopt(c, CURLOPT_URL, endpoint.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    // The clock starts with the bodies already built, so the raw time covers transport only.
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string& body : bodies) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // libcurl keeps just the pointer, so the body must live until the request is done; the size
      // set above spares it a search for a terminating zero.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      if (curl_easy_perform(c) != CURLE_OK) {
        state.SkipWithError("raw POST failed");
        break;
      }
    }
    const double raw = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);

    t0 = std::chrono::steady_clock::now();
    scheduler.UploadAll();
    const double pass = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Starts at -1, so a count that never fills it in is reported as well, not taken for an empty
    // table.
    int left = -1;
    db.CountActions(app, left);
    if (left != 0) state.SkipWithError("the pass left rows behind");

    g_figures = {kRows / pass, kRows / raw};
    // Only the pass is reported as the iteration's time; filling the store and the raw loop stay
    // out of it.
    state.SetIterationTime(pass);
    state.counters["pass_rows_per_s"] = g_figures.pass;
    state.counters["raw_rows_per_s"] = g_figures.raw;
    state.counters["ratio"] = g_figures.pass / g_figures.raw;
    state.counters["goal"] = kGoal;
    state.counters["goal_met"] = g_figures.pass / g_figures.raw >= kGoal ? 1 : 0;
  }
}
// One iteration, as each fills a new store; manual time makes the library use the value given to
// SetIterationTime.
BENCHMARK(BM_UploadPassAgainstRawLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Sets up libcurl before any handle exists and releases it last; the closing summary repeats the
// counters in one readable line.
int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_figures.raw > 0)
    std::printf("\nupload pass of %d actions: %.0f rows/s; raw libcurl loop: %.0f rows/s; ratio %.0f %% (goal >= %.0f %%): %s\n",
                kRows, g_figures.pass, g_figures.raw, 100 * g_figures.pass / g_figures.raw, 100 * kGoal,
                g_figures.pass / g_figures.raw >= kGoal ? "met" : "not met");
  curl_global_cleanup();
  return 0;
}
