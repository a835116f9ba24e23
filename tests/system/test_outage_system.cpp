// Ten hours without the statistics server, run in seconds: the service (the real module, its own
// periods and exit budget, but a second of the periods lasting half a millisecond on the timers,
// two in a slow build) uploads while the server is there, keeps its tables bounded while it is
// gone, spends no CPU between rounds, ends by the exit rule with every accepted report written,
// and after a restart with the server back sends the rows it kept, each once.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/client/OvalithClient.h"
#include "tests/system/service_fixture.h"

namespace {

using ovltest::bin;
using ovltest::run;
using ovltest::waitFor;
using Row = ovltest::SqliteReader::Row;

constexpr int kTrimAbove = 20000;  // the service's own table bound ...
constexpr int kTrimTo = 16000;     // ... and what a trim leaves
constexpr int kChunk = 1000;       // reports between two looks at the table while the server is away
constexpr int kPaced = 26000;      // paced reports: the table is trimmed more than once
constexpr int kEarly = 100;        // reports uploaded before the server goes away
constexpr int kRounds = 600;       // the exit budget of 36000 s in rounds of 60 s
constexpr auto kLong = std::chrono::seconds(120);

// A second of the periods, in microseconds: a post round of 60 s lasts 30 ms, the exit budget of
// 36000 s (600 rounds) about 20 s. An unoptimised or instrumented build does a round's work several
// times slower, so its rounds are longer, to keep that work a small part of each.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
const std::string kPeriodSecondUs = "2000";
#else
const std::string kPeriodSecondUs = "500";
#endif
const std::map<std::string, std::string> kOutageTimings{{"OVL_TEST_PERIOD_SECOND_US", kPeriodSecondUs}};
// After the restart the service must not end by itself before the test has seen everything.
const std::map<std::string, std::string> kRestartTimings{{"OVL_TEST_PERIOD_SECOND_US", kPeriodSecondUs},
                                                         {"OVL_TEST_EXIT_BUDGET", "100000000"}};

const std::string kConfig =
    R"({"apps": [{"name": "Sys", "id": 21, "start": true, "key": "S0123456789abcde"},)"
    R"( {"name": "Late", "id": 23, "start": true}], "post": {"start": true, "period": 60}, "time_offset": 0})";

// utime + stime of a process in seconds, from /proc/PID/stat; -1 when it is gone.
double cpuSeconds(int pid) {
  const std::string stat = ovltest::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t name = stat.rfind(')');
  if (name == std::string::npos) return -1;
  std::istringstream in(stat.substr(name + 1));
  std::vector<std::string> f;
  for (std::string x; in >> x;) f.push_back(x);
  if (f.size() < 13) return -1;
  // Fields 14 and 15 of the line; f[0] is field 3, the state.
  return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The numbers n of the data texts "prefix:n" among rows, sorted, each as often as it occurs.
std::vector<long> numbers(const std::vector<Row>& rows, const std::string& prefix) {
  std::vector<long> out;
  for (const Row& r : rows)
    if (r[0].rfind(prefix + ":", 0) == 0) out.push_back(std::stol(r[0].substr(prefix.size() + 1)));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<long> range(long from, long to) {  // [from, to)
  std::vector<long> out;
  for (long i = from; i < to; ++i) out.push_back(i);
  return out;
}

// One application's client of the trace interface on the calling thread.
struct TraceClient {
  ovl::client::ComInit com;
  ovl::client::OvalithClient client;
  LONG handle = 0;

  // Connects, registers and reports the application's start.
  HRESULT open(const std::string& name) {
    HRESULT hr = client.connect();
    if (FAILED(hr)) return hr;
    if ((hr = client.initService(name, "1.0", &handle)) != S_OK) return hr;
    return client.logAppEvent(handle, 3);
  }
  HRESULT act(const std::string& prefix, long n) {
    return client.logAppAction(handle, "Tick", prefix + ":" + std::to_string(n));
  }
};

class OutageSystem : public ovltest::ServiceStatsdTest {
 protected:
  void SetUp() override {
    ServiceStatsdTest::SetUp();
    if (!std::filesystem::exists(bin("ovl_quick_service"))) GTEST_SKIP() << "ovl_quick_service not built";
  }
  void startService(const std::map<std::string, std::string>& env) {
    ServiceStatsdTest::startService("ovl_quick_service", env);
  }

  std::string table(const std::string& app) {
    return ovltest::SqliteReader(traceDb()).scalar("SELECT appId FROM AppInfoTbl WHERE name = ?1", app).value_or("");
  }
  std::vector<long> stored(const std::string& app, const std::string& prefix) {
    return numbers(ovltest::SqliteReader(traceDb()).rows("SELECT data FROM \"" + table(app) + "\""), prefix);
  }
  std::vector<long> received(int numericId, const std::string& prefix) {
    return numbers(db().rows("SELECT a.data FROM actions a JOIN messages m ON m.id = a.message_id "
                             "WHERE m.app_id = ?1 AND m.deciphered = 1",
                             numericId),
                   prefix);
  }
};

// Keeps the largest row count seen in a table until stopped; looks every millisecond or so.
class CountWatch {
 public:
  explicit CountWatch(std::string db, std::string table)
      : thread_([this, db = std::move(db), table = std::move(table)] {
          ovltest::SqliteReader reader(db);
          while (!stop_.load()) {
            const int n = reader.count(table);
            if (n > max_.load()) max_.store(n);
            // A reader that never pauses could keep the service's write-ahead log from being reset.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~CountWatch() { stop(); }
  int stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return max_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> max_{-1};
  std::thread thread_;
};

}  // namespace

// The two ways into the outage: the server goes away once the service has its strategies (the post
// timer runs on, each pass failing), or it is never there (the drop timer runs, probing).
struct Outage {
  const char* name;
  bool serverAtStart;
  const char* expiryLine;  // written at the 11th round and every 10th after
  const char* exitLine;
};

void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class OutageSystemCase : public OutageSystem, public ::testing::WithParamInterface<Outage> {
 protected:
  // Rounds so far, from the log.
  int roundsAtLeast() { return 10 * logCount(2, GetParam().expiryLine); }
};

INSTANTIATE_TEST_SUITE_P(Outages, OutageSystemCase,
                         ::testing::Values(Outage{"ServerGoneAfterStrategies", true, "Post Timer Expired.",
                                                  "Exit timeout in Post Timer."},
                                           Outage{"ServerNeverThere", false, "Drop Timer Expired.",
                                                  "Exit timeout in Drop Timer."}),
                         [](const ::testing::TestParamInfo<Outage>& i) { return std::string(i.param.name); });

TEST_P(OutageSystemCase, TenHoursWithoutTheServerKeepTheNewestRowsAndSendThemOnceAfterARestart) {
  const Outage& outage = GetParam();
  if (outage.serverAtStart) {
    startStatsd(kConfig);
    setServerUrl(url());
  } else {
    setServerUrl("http://127.0.0.1:" + std::to_string(ovltest::freePort()));
  }
  ASSERT_EQ(run(bin("ovl_quick_service"), {"/Service"}).status, 0);
  startService(kOutageTimings);

  TraceClient sys;
  ASSERT_EQ(sys.open("Sys"), S_OK);
  std::vector<Row> eventsKept;  // what EventTbl holds at the exit
  if (outage.serverAtStart) {
    // While the server is there: reports go up and leave the table.
    for (long i = 0; i < kEarly; ++i) ASSERT_EQ(sys.act("early", i), S_OK);
    ASSERT_TRUE(waitFor([&] { return received(21, "early") == range(0, kEarly); }, kLong)) << log();
    ASSERT_TRUE(waitFor([&] { return stored("Sys", "early").empty(); }));
    // The server goes away for the rest of the service's ten hours.
    stopStatsd();
  } else {
    eventsKept.push_back({"Sys"});
  }
  eventsKept.push_back({"Late"});
  ASSERT_TRUE(waitFor([&] { return !table("Sys").empty(); }));
  const std::string sysTable = table("Sys");
  const int roundsAtOutage = roundsAtLeast();

  // Paced reports: after each chunk, the next round leaves at most the bound, the newest rows.
  long firstKept = 0;
  {
    CountWatch watch(traceDb(), sysTable);
    for (long sent = 0; sent < kPaced;) {
      for (long end = sent + kChunk; sent < end; ++sent) ASSERT_EQ(sys.act("tick", sent), S_OK);
      std::vector<long> now;
      ASSERT_TRUE(waitFor([&] {
        now = stored("Sys", "tick");
        return !now.empty() && now.back() == sent - 1 && now.size() <= static_cast<size_t>(kTrimAbove);
      }, kLong)) << "after " << sent << " reports: " << now.size() << " rows";
      ASSERT_EQ(now, range(now.front(), sent)) << "not the newest rows after " << sent << " reports";
      ASSERT_GE(now.front(), firstKept);
      firstKept = now.front();
    }
    // Between two rounds a table holds at most what arrived since the last one on top of the bound.
    const int most = watch.stop();
    EXPECT_LE(most, kTrimAbove + kChunk);
    RecordProperty("most_rows_seen", most);
  }
  EXPECT_GT(firstKept, 0) << "the table was never trimmed";
  EXPECT_GE(kPaced - firstKept, kTrimTo);

  // No busy loop: between the paced reports and the last stretch the service only runs its rounds,
  // failing posts and trims, one a round. A loop that never sleeps would take a whole core.
  // Two thirds of the rounds left watch the CPU, the rest are the last stretch.
  const int roundsAfterReports = roundsAtLeast();
  ASSERT_LT(roundsAfterReports, kRounds - 30) << "the paced reports took nearly the whole budget";
  const int windowEnd = roundsAfterReports + (kRounds - roundsAfterReports) * 2 / 3;
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = cpuSeconds(service_->pid());
  ASSERT_GE(cpu0, 0);
  ASSERT_TRUE(waitFor([&] { return roundsAtLeast() >= windowEnd || !service_->running(); }, kLong)) << log();
  const double cpu1 = cpuSeconds(service_->pid());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  ASSERT_GE(cpu1, 0) << "the service ended before the last stretch of its rounds\n" << log();
  EXPECT_LT(cpu1 - cpu0, 0.5 * wall) << "CPU " << (cpu1 - cpu0) << " s in " << wall << " s of rounds";
  EXPECT_GT(roundsAtLeast(), roundsAtOutage);
  RecordProperty("cpu_ms_in_rounds", static_cast<int>((cpu1 - cpu0) * 1000));
  RecordProperty("wall_ms_of_rounds", static_cast<int>(wall * 1000));

  // The last stretch: another application reports in bursts until the exit rule ends the service;
  // every report it answered with S_OK must be written by the stop routine. The pause between two
  // bursts only keeps the number of reports, and so the test's run time, moderate.
  long lateAnswered = 0;
  {
    std::thread late([&] {
      TraceClient c;
      if (c.open("Late") != S_OK) return;
      for (long n = 0; c.act("late", n) == S_OK; ++n) {
        lateAnswered = n + 1;
        if (n % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    EXPECT_EQ(service_->wait(kLong), 0) << log();
    late.join();
  }
  service_.reset();
  EXPECT_TRUE(logHas(2, outage.exitLine)) << log();
  EXPECT_TRUE(logHas(2, "Stop OVLService done."));
  EXPECT_NE(ctl({"service", "query", "OVLService"}).out.find("STOPPED"), std::string::npos);

  // After the exit: the paced rows as the last trim left them, and the late rows that no trim took.
  const std::vector<long> keptSys = stored("Sys", "tick");
  EXPECT_EQ(keptSys, range(firstKept, kPaced));
  ASSERT_GT(lateAnswered, 0);
  RecordProperty("late_answered", static_cast<int>(lateAnswered));
  const std::vector<long> keptLate = stored("Late", "late");
  RecordProperty("late_kept", static_cast<int>(keptLate.size()));
  ASSERT_FALSE(keptLate.empty());
  EXPECT_EQ(keptLate, range(keptLate.front(), lateAnswered)) << "late reports lost at the exit";
  if (lateAnswered > kTrimAbove) {
    EXPECT_GE(keptLate.size(), static_cast<size_t>(kTrimTo));
  } else {
    EXPECT_EQ(keptLate.front(), 0);
  }
  EXPECT_EQ(ovltest::SqliteReader(traceDb()).rows("SELECT name FROM EventTbl ORDER BY rowid"), eventsKept);
  EXPECT_TRUE(received(23, "late").empty());

  // The server back and the service started again: what was kept arrives, each row once, and
  // nothing that was trimmed or sent before the outage comes again.
  startStatsd(kConfig);
  setServerUrl(url());
  startService(kRestartTimings);
  ASSERT_TRUE(waitFor([&] {
    return received(21, "tick").size() >= keptSys.size() && received(23, "late").size() >= keptLate.size();
  }, kLong)) << log();
  ASSERT_TRUE(waitFor([&] { return stored("Sys", "tick").empty() && stored("Late", "late").empty(); }));
  EXPECT_EQ(received(21, "tick"), keptSys);
  EXPECT_EQ(received(23, "late"), keptLate);
  EXPECT_EQ(received(21, "early"), outage.serverAtStart ? range(0, kEarly) : std::vector<long>{});
  ASSERT_TRUE(waitFor([&] { return ovltest::SqliteReader(traceDb()).count("EventTbl") == 0; }));
  EXPECT_EQ(db().rows("SELECT app_id, json_extract(message, '$.app_name') FROM messages WHERE deciphered = 1 "
                      "AND msg_type = '3' ORDER BY id"),
            (std::vector<Row>{{"21", "Sys"}, {"23", "Late"}}));
}

// A server that answers but takes nothing: every request refused with 500, only the probe answered,
// or strategy replies that apply nothing. None of them is a server the service can upload to, so
// the service ends by the exit rule after its ten hours with every report still stored.
struct Refusal {
  const char* name;
  std::vector<std::string> faults;
  const char* exitLine;
  const char* logged;  // a level-4 line the refusals leave
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusingServerSystem : public OutageSystem, public ::testing::WithParamInterface<Refusal> {};

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusingServerSystem,
    ::testing::Values(
        Refusal{"EveryRequestAnswered500",
                {R"({"status": 500, "count": 1000000000})"},
                "Exit timeout in Drop Timer.",
                "HTTP ERROR: status 500."},
        Refusal{"OnlyTheProbeAnswered",
                {R"({"path": "/v2/server_status", "status": 500, "count": 1000000000})",
                 R"({"path": "/v2/do", "method": "POST", "status": 500, "count": 1000000000})"},
                "Exit timeout in Drop Timer.",
                "HTTP ERROR: status 500."},
        Refusal{"StrategiesThatApplyNothing",
                {R"({"path": "/v2/server_status", "body": "not json", "count": 1000000000})"},
                "Exit timeout in Post Timer.",
                "Parse GET Error: "}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_P(RefusingServerSystem, TheServiceEndsByTheExitRuleWithEveryReportStored) {
  const Refusal& refusal = GetParam();
  startStatsd(kConfig);
  for (const std::string& f : refusal.faults) fault(f);
  setServerUrl(url());
  ASSERT_EQ(run(bin("ovl_quick_service"), {"/Service"}).status, 0);
  startService(kOutageTimings);
  constexpr int kTicks = 50;
  reportTicks(kTicks);
  EXPECT_EQ(service_->wait(kLong), 0) << log();
  service_.reset();
  EXPECT_TRUE(logHas(2, refusal.exitLine)) << log();
  EXPECT_TRUE(logHas(2, "Stop OVLService done."));
  EXPECT_TRUE(logHasPrefix(4, refusal.logged)) << log();
  EXPECT_EQ(stored("Sys", "tick"), range(0, kTicks));
  EXPECT_EQ(ovltest::SqliteReader(traceDb()).rows("SELECT name FROM EventTbl ORDER BY rowid"), std::vector<Row>{{"Sys"}});
  EXPECT_TRUE(received(21, "tick").empty());
  // The server saw the service's requests all along, not only at its start.
  EXPECT_GT(db().count("requests"), 100);
}
