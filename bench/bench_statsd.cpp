// ovl-statsd under ovl-loadgen's simulated machines (forty-action messages, enciphered), each row
// beside a raw baseline written here in the same run: the same rows (a request, a message, its
// forty action rows) put into the same kind of database by a plain loop, in transactions of the
// size the server's committer made (it says so when it stops), with the machines' rows. Rows:
//
//   sqlite      one instance on its SQLite file, 64 machines (goal: >= 70 % of raw SQLite inserts)
//   postgresql  one instance on PostgreSQL, 256 machines (goal: >= 70 % of raw COPY)
//   instances   1, 2 and 4 instances on one PostgreSQL, 1024 machines (grows until PostgreSQL is the limit)
//   keepalive   4096 machines holding their connections at 2000 messages/s (goal: none refused; p99)
//
// The PostgreSQL server is one of this run's own (initdb, a free port, fsync on).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_root.h"
#include "peers/statsd/PgStore.h"
#include "peers/statsd/Store.h"
#include "tests/harness/postgres_server.h"
#include "upload/OvProtocol.h"

namespace {

constexpr int kSeconds = 8;
constexpr double kGoal = 0.70;
const char* const kConfig =
    R"({"apps": [{"name": "Bench", "id": 30, "start": true, "key": "B0123456789abcde"}], "post": {"start": true, "period": 60}})";

std::string binDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A program of this build, its output into files; waited for, or stopped, by its owner.
struct Child {
  pid_t pid = -1;
  std::string out, err;
  Child(const std::string& dir, const std::string& name, std::vector<std::string> args) {
    out = dir + "/" + name + ".out";
    err = dir + "/" + name + ".err";
    pid = ::fork();
    if (pid == 0) {
      std::freopen(out.c_str(), "w", stdout);
      std::freopen(err.c_str(), "w", stderr);
      const std::string exe = binDir() + "/" + args[0];
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  int wait() {
    int status = -1;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Child() { stop(); }
};

// An ovl-statsd on a free port; store empty for its SQLite file in dir.
struct Instance {
  std::unique_ptr<Child> child;
  int port = 0;
  Instance(const std::string& dir, const std::string& name, const std::string& store) {
    std::ofstream(dir + "/config.json") << kConfig;
    std::vector<std::string> args{"ovl-statsd", "--port-file", dir + "/" + name + ".port", "--config", dir + "/config.json",
                                  "--db", dir + "/" + name + ".db", "--exit-with-parent",
                                  // Every message of the run stays, so that it can be counted.
                                  "--keep-rows", "1000000000", "--keep-bytes", "1099511627776"};
    if (!store.empty()) args.insert(args.end(), {"--store", store});
    child = std::make_unique<Child>(dir, name, args);
    for (int i = 0; i < 3000 && port == 0; ++i) {
      std::ifstream in(dir + "/" + name + ".port");
      if (!(in >> port)) port = 0;
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Stops it; the mean count of requests in one of its transactions.
  double stop() {
    child->stop();
    unsigned long long n = 0, t = 0;
    const std::string err = slurp(child->err);
    const std::size_t at = err.rfind("stored ");
    if (at != std::string::npos) std::sscanf(err.c_str() + at, "stored %llu requests in %llu", &n, &t);
    return t ? static_cast<double>(n) / static_cast<double>(t) : 1;
  }
};

struct Load {
  double rate = 0, p50 = 0, p99 = 0;
  long long accepted = 0, refused = 0;
};

Load loadgen(const std::string& dir, const std::vector<std::string>& urls, int machines, const std::string& rate = "") {
  std::string list;
  for (const auto& u : urls) list += (list.empty() ? "" : ",") + u;
  std::vector<std::string> args{"ovl-loadgen", "--url", list, "--machines", std::to_string(machines), "--seconds",
                                std::to_string(kSeconds)};
  if (!rate.empty()) args.insert(args.end(), {"--rate", rate});
  Child c(dir, "loadgen", args);
  c.wait();
  Load l;
  const std::string out = slurp(c.out);
  const std::size_t at = out.rfind("accepted ");
  if (at != std::string::npos)
    std::sscanf(out.c_str() + at, "accepted %lld refused %lld messages/s %lf p50 %lf ms p99 %lf ms", &l.accepted,
                &l.refused, &l.rate, &l.p50, &l.p99);
  return l;
}

// The rows one forty-action message makes, as ovl-loadgen builds it and the server stores it.
struct Rows {
  std::string envelope, message;
  std::vector<statsd::ActionRecord> actions;
};

Rows sampleRows() {
  ZEL::OvProtocol proto;
  proto.parseAppStrategy(R"({"msg_type": "100", "products": [{"id": "30", "name": "Bench", "start": "1"}]})");
  proto.parseKeyStrategy(R"({"msg_type": "101", "keys": [{"id": "30", "value": "B0123456789abcde"}]})");
  ZEL::UploadHeader header;
  header.msg_type = ZEL::kMsgActions;
  header.app_name = "Bench";
  header.app_version = "1.0.0";
  header.timestamp = "1767225600";
  header.device_id = "loadgen-0";
  std::vector<ZEL::StoredAction> rows(40);
  Rows r;
  for (int i = 0; i < 40; ++i) {
    rows[i] = {i + 1, "MainWindow.Menu.Item" + std::to_string(i), 1, "serial 0", "1767225600"};
    r.actions.push_back({rows[i].key, "1", rows[i].data, rows[i].timestamp});
  }
  r.message = proto.buildActionMessage(header, rows);
  r.envelope = proto.wrap(r.message, "Bench");
  return r;
}

// Raw SQLite: the store's tables, filled by prepared statements in transactions of batch messages.
double rawSqlite(const std::string& path, double batch) {
  std::string error;
  { statsd::SqliteStore schema; schema.open(path, error); }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  const Rows rows = sampleRows();
  sqlite3_stmt *req, *msg, *act, *addMachine, *findMachine;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO machines(device_id) VALUES(?1)", -1, &addMachine, nullptr);
  sqlite3_prepare_v2(db, "SELECT id FROM machines WHERE device_id = ?1", -1, &findMachine, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO requests(received, connection, method, target, content_type, connection_header,"
                         " body_bytes, status) VALUES(1, 1, 'POST', '/v2/do', 'application/json', '', ?1, 200)", -1, &req, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO messages(request_id, received, app_id, bare, deciphered, msg_type, envelope, message,"
                         " machine_id) VALUES(?1, 1, 30, 0, 1, '5', ?2, ?3, ?4)", -1, &msg, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO actions(message_id, seq, key, count, data, timestamp) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                     -1, &act, nullptr);
  const int perTransaction = std::max(1, static_cast<int>(batch + 0.5));
  long long messages = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(kSeconds)) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int m = 0; m < perTransaction; ++m) {
      sqlite3_bind_int64(req, 1, static_cast<sqlite3_int64>(rows.envelope.size()));
      sqlite3_step(req);
      sqlite3_reset(req);
      const sqlite3_int64 request = sqlite3_last_insert_rowid(db);
      // Each message of a machine of its own, as ovl-loadgen's 64 are.
      const std::string device = "loadgen-" + std::to_string(messages % 64);
      sqlite3_bind_text(addMachine, 1, device.data(), static_cast<int>(device.size()), SQLITE_TRANSIENT);
      sqlite3_step(addMachine);
      sqlite3_reset(addMachine);
      sqlite3_bind_text(findMachine, 1, device.data(), static_cast<int>(device.size()), SQLITE_TRANSIENT);
      sqlite3_step(findMachine);
      const sqlite3_int64 machine = sqlite3_column_int64(findMachine, 0);
      sqlite3_reset(findMachine);
      sqlite3_bind_int64(msg, 1, request);
      sqlite3_bind_int64(msg, 4, machine);
      sqlite3_bind_text(msg, 2, rows.envelope.data(), static_cast<int>(rows.envelope.size()), SQLITE_STATIC);
      sqlite3_bind_text(msg, 3, rows.message.data(), static_cast<int>(rows.message.size()), SQLITE_STATIC);
      sqlite3_step(msg);
      sqlite3_reset(msg);
      const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
      for (std::size_t a = 0; a < rows.actions.size(); ++a) {
        const auto& r = rows.actions[a];
        sqlite3_bind_int64(act, 1, id);
        sqlite3_bind_int64(act, 2, static_cast<sqlite3_int64>(a));
        sqlite3_bind_text(act, 3, r.key.data(), static_cast<int>(r.key.size()), SQLITE_STATIC);
        sqlite3_bind_text(act, 4, r.count.data(), static_cast<int>(r.count.size()), SQLITE_STATIC);
        sqlite3_bind_text(act, 5, r.data.data(), static_cast<int>(r.data.size()), SQLITE_STATIC);
        sqlite3_bind_text(act, 6, r.timestamp.data(), static_cast<int>(r.timestamp.size()), SQLITE_STATIC);
        sqlite3_step(act);
        sqlite3_reset(act);
      }
      ++messages;
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto* st : {req, msg, act, addMachine, findMachine}) sqlite3_finalize(st);
  sqlite3_close(db);
  return static_cast<double>(messages) / s;
}

std::string hexBytes(const std::string& s) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "\\\\x";
  for (unsigned char c : s) out += kHex[c >> 4], out += kHex[c & 15];
  return out;
}

bool copyRows(PGconn* c, const std::string& into, const std::string& rows) {
  PGresult* r = PQexec(c, ("COPY " + into + " FROM STDIN").c_str());
  const bool ok = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  if (!ok || PQputCopyData(c, rows.data(), static_cast<int>(rows.size())) != 1 || PQputCopyEnd(c, nullptr) != 1) return false;
  bool done = true;
  while (PGresult* x = PQgetResult(c)) {
    done = done && PQresultStatus(x) == PGRES_COMMAND_OK;
    PQclear(x);
  }
  return done;
}

// Raw PostgreSQL: the store's tables, filled by COPY of batch messages a transaction.
double rawPostgres(const std::string& url, double batch, int machines) {
  std::string error;
  { statsd::PgStore schema; schema.open(url, error); }
  PGconn* c = PQconnectdb(url.c_str());
  const Rows rows = sampleRows();
  const int perTransaction = std::max(1, static_cast<int>(batch + 0.5));
  const std::string envelope = hexBytes(rows.envelope), message = hexBytes(rows.message);
  long long messages = 0, id = 1000000000;
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(kSeconds)) {
    PQclear(PQexec(c, "BEGIN"));
    // The machines of the batch, as the server adds them: one statement.
    std::string add = "INSERT INTO machines(device_id) VALUES";
    for (int m = 0; m < std::min(perTransaction, machines); ++m)
      add += std::string(m ? ", " : "") + "('" + hexBytes("loadgen-" + std::to_string((messages + m) % machines)).substr(1) + "')";
    PQclear(PQexec(c, (add + " ON CONFLICT (device_id) DO UPDATE SET device_id = excluded.device_id RETURNING id").c_str()));
    std::string req, msg, act;
    for (int m = 0; m < perTransaction; ++m, ++id) {
      const std::string i = std::to_string(id);
      req += i + "\t1\t1\t" + hexBytes("POST") + "\t" + hexBytes("/v2/do") + "\t" + hexBytes("application/json") + "\t" +
             hexBytes("") + "\t" + std::to_string(rows.envelope.size()) + "\t200\n";
      msg += i + "\t" + i + "\t1\t30\tf\tt\t" + hexBytes("5") + "\t" + envelope + "\t" + message + "\t1\n";
      for (std::size_t a = 0; a < rows.actions.size(); ++a) {
        const auto& r = rows.actions[a];
        act += i + "\t" + std::to_string(a) + "\t" + hexBytes(r.key) + "\t" + hexBytes(r.count) + "\t" + hexBytes(r.data) +
               "\t" + hexBytes(r.timestamp) + "\n";
      }
      ++messages;
    }
    copyRows(c, "requests(id, received, connection, method, target, content_type, connection_header, body_bytes, status)", req);
    copyRows(c, "messages(id, request_id, received, app_id, bare, deciphered, msg_type, envelope, message, machine_id)", msg);
    copyRows(c, "actions(message_id, seq, key, count, data, timestamp)", act);
    PQclear(PQexec(c, "COMMIT"));
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  PQfinish(c);
  return static_cast<double>(messages) / s;
}

// What the store holds after a run: messages, and distinct ones (a message stored twice would be
// counted once here: every message ovl-loadgen posts is one machine's and one serial's).
std::string storedSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  long long n = -1, distinct = -1;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*), count(DISTINCT message) FROM messages", -1, &s, nullptr);
    if (s && sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0), distinct = sqlite3_column_int64(s, 1);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return "; stored " + std::to_string(n) + " (" + std::to_string(distinct) + " distinct)";
}

std::string storedPostgres(const std::string& url) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, "SELECT count(*), count(DISTINCT md5(message)) FROM messages");
  std::string out = "; stored ?";
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    out = std::string("; stored ") + PQgetvalue(r, 0, 0) + " (" + PQgetvalue(r, 0, 1) + " distinct)";
  PQclear(r);
  PQfinish(c);
  return out;
}

std::vector<std::string> g_lines;

void report(benchmark::State& state, const Load& l, double raw, const std::string& line) {
  state.SetIterationTime(kSeconds);
  state.counters["messages_per_s"] = l.rate;
  state.counters["raw_per_s"] = raw;
  if (raw > 0) state.counters["ratio"] = l.rate / raw;
  state.counters["refused"] = static_cast<double>(l.refused);
  state.counters["p99_ms"] = l.p99;
  g_lines.push_back(line);
}

std::string figures(const Load& l) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.0f messages/s (%lld accepted, %lld refused, p50 %.1f ms, p99 %.1f ms)", l.rate,
                l.accepted, l.refused, l.p50, l.p99);
  return buf;
}

std::string ratio(double path, double raw) {
  char buf[120];
  std::snprintf(buf, sizeof buf, "; raw %.0f messages/s; ratio %.0f %% (goal >= %.0f %%): %s", raw, 100 * path / raw,
                100 * kGoal, path >= kGoal * raw ? "met" : "not met");
  return buf;
}

void BM_SqliteInstance(benchmark::State& state) {
  for (auto _ : state) {
    ovlbench::BenchRoot root;
    Instance one(root.path(), "a", "");
    const Load l = loadgen(root.path(), {one.url()}, 64);
    const double batch = one.stop();
    const double raw = rawSqlite(root.path() + "/raw.db", batch);
    report(state, l, raw, "sqlite, 64 machines: " + figures(l) + storedSqlite(root.path() + "/a.db") + ratio(l.rate, raw));
  }
}
BENCHMARK(BM_SqliteInstance)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_PostgresInstance(benchmark::State& state) {
  for (auto _ : state) {
    ovlbench::BenchRoot root;
    ovltest::PostgresServer pg(true);
    if (!pg.ok()) return state.SkipWithError(pg.error().c_str());
    const std::string db = pg.createDatabase("statsd");
    Instance one(root.path(), "a", db);
    const Load l = loadgen(root.path(), {one.url()}, 256);
    const double batch = one.stop();
    const double raw = rawPostgres(pg.createDatabase("raw"), batch, 256);
    report(state, l, raw, "postgresql, 256 machines: " + figures(l) + storedPostgres(db) + ratio(l.rate, raw));
  }
}
BENCHMARK(BM_PostgresInstance)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_PostgresInstances(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ovlbench::BenchRoot root;
    ovltest::PostgresServer pg(true);
    if (!pg.ok()) return state.SkipWithError(pg.error().c_str());
    const std::string db = pg.createDatabase("statsd");
    std::vector<std::unique_ptr<Instance>> all;
    std::vector<std::string> urls;
    for (int i = 0; i < n; ++i) {
      all.push_back(std::make_unique<Instance>(root.path(), "i" + std::to_string(i), db));
      urls.push_back(all.back()->url());
    }
    const Load l = loadgen(root.path(), urls, 1024);
    double batch = 0;
    for (auto& i : all) batch += i->stop() / n;
    const double raw = rawPostgres(pg.createDatabase("raw"), batch, 1024);
    report(state, l, raw, std::to_string(n) + " instance(s) on one postgresql, 1024 machines: " + figures(l) +
                              storedPostgres(db) + "; raw COPY in their transaction sizes " + std::to_string(static_cast<int>(raw)) +
                              " messages/s");
  }
}
BENCHMARK(BM_PostgresInstances)->ArgName("instances")->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_KeepAliveMachines(benchmark::State& state) {
  for (auto _ : state) {
    ovlbench::BenchRoot root;
    Instance one(root.path(), "a", "");
    const Load l = loadgen(root.path(), {one.url()}, 4096, "2000");
    one.stop();
    report(state, l, 0, std::string("4096 machines on keep-alive connections at 2000 messages/s: ") + figures(l) +
                            (l.refused == 0 ? ": none refused" : ": some refused"));
  }
}
BENCHMARK(BM_KeepAliveMachines)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& line : g_lines) std::printf("%s\n", line.c_str());
  return 0;
}
