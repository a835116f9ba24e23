// The service's hot paths end to end, each beside a raw baseline of the same work written here and
// measured in the same run, with their ratio against a goal:
//
//   com_call        one trace call through the COM stand-in, round trip, 1 and 8 clients; baseline: the
//                   same request and reply frame bytes over a plain Unix socket (blocking, a thread per
//                   connection)
//   actions_com     100000 actions from 4 COM clients until all rows are in the database file
//   events_com      20000 start/stop events from 4 COM clients until stored
//   actions_tcp     100000 actions as loopback JSON messages from 4 TCP clients until stored
//                   baseline of these three: SQLite inserts of the same rows into the same schema, with
//                   the journal mode and synchronous setting the service's database really runs with,
//                   100 rows a transaction, one reused statement
//   start           exec of OVLService by activation to its first answered call; baseline: exec of
//                   `ovlctl --help` to its exit
//   idle            the service idle for 60 s with one client holding its object: RSS, growth, CPU
//
// The real OVLService of this build's bin folder runs in a fresh OVL_ROOT per row and is stopped
// (SIGTERM, wait, SIGKILL) when the row ends. A plain program, not a Google Benchmark one: it honours
// --benchmark_min_time, --benchmark_filter and --benchmark_out(_format=json), ignores other flags, and
// --skip-idle leaves out the 60-second row, and --idle-seconds=N makes it N seconds long.
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "bench/bench_root.h"
#include "logserver/MessageFramer.h"
#include "platform/com/wire.h"
#include "platform/core/utf.h"
#include "platform/registry/registry.h"
#include "service/IOvalith.h"
#include "service/client/OvalithClient.h"
#include "store/CSQLite.h"
#include "sysinfo/Regkey.h"

// Syncs of this process are counted while a calibration runs.
#include "tests/harness/sync_counter.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---------------------------------------------------------------------------------------------------
// Options

struct Options {
  double minTime = 1.0;  // seconds per timed call measurement (at least one)
  std::string out;
  std::string outFormat = "json";
  std::optional<std::regex> filter;
  bool skipIdle = false;
  int idleSeconds = 60;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      std::string p = std::string(name) + "=";
      if (a.rfind(p, 0) == 0) return a.substr(p.size());
      return std::nullopt;
    };
    if (auto v = value("--benchmark_min_time")) {
      // "0.2", "0.2s" or an iteration count "100x", which has no meaning here.
      char* end = nullptr;
      double s = std::strtod(v->c_str(), &end);
      if (end && end != v->c_str() && (*end == 0 || *end == 's') && s > 0) o.minTime = std::max(1.0, s);
    } else if (auto v = value("--benchmark_out")) {
      o.out = *v;
    } else if (auto v = value("--benchmark_out_format")) {
      o.outFormat = *v;
      if (*v != "json") std::fprintf(stderr, "bench_paths: only json results are written, not %s\n", v->c_str());
    } else if (auto v = value("--benchmark_filter")) {
      try {
        if (!v->empty() && *v != "all" && *v != ".") o.filter = std::regex(*v);
      } catch (const std::regex_error&) {
        std::fprintf(stderr, "bench_paths: bad filter %s, ignored\n", v->c_str());
      }
    } else if (a == "--skip-idle") {
      o.skipIdle = true;
    } else if (auto v = value("--idle-seconds")) {
      o.idleSeconds = std::max(1, std::atoi(v->c_str()));
    } else {
      std::fprintf(stderr, "bench_paths: %s ignored\n", a.c_str());
    }
  }
  return o;
}

// ---------------------------------------------------------------------------------------------------
// Processes. Every process this program starts (or has activation start) is tracked, so that an
// interrupted run still ends them.

constexpr int kMaxTracked = 32;
std::atomic<pid_t> g_tracked[kMaxTracked];

void track(pid_t pid) {
  for (auto& slot : g_tracked) {
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, pid)) return;
  }
}
void untrack(pid_t pid) {
  for (auto& slot : g_tracked) {
    pid_t p = pid;
    if (slot.compare_exchange_strong(p, 0)) return;
  }
}

// Gone, or a zombie.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto p = stat.rfind(')');
  return stat.empty() || (p != std::string::npos && p + 2 < stat.size() && (stat[p + 2] == 'Z' || stat[p + 2] == 'X'));
}

// SIGTERM, up to `grace` for the exit, then SIGKILL. A child of this process is also reaped.
void stopProcess(pid_t pid, bool child, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + grace;
  bool gone = false;
  while (!gone && Clock::now() < deadline) {
    if (child) {
      int st = 0;
      gone = ::waitpid(pid, &st, WNOHANG) == pid;
    } else {
      gone = processGone(pid);
    }
    if (!gone) sleepMs(10);
  }
  if (!gone) {
    ::kill(pid, SIGKILL);
    if (child) {
      int st = 0;
      ::waitpid(pid, &st, 0);
    } else {
      for (int i = 0; i < 200 && !processGone(pid); ++i) sleepMs(10);
    }
  }
  untrack(pid);
}

void onSignal(int sig) {
  // Only async-signal-safe calls: end what this run started, then leave.
  for (auto& slot : g_tracked)
    if (pid_t p = slot.load()) ::kill(p, SIGTERM);
  timespec ts{0, 50 * 1000 * 1000};
  for (int i = 0; i < 60; ++i) {
    bool any = false;
    for (auto& slot : g_tracked)
      if (pid_t p = slot.load()) {
        ::waitpid(p, nullptr, WNOHANG);
        if (::kill(p, 0) == 0) any = true;
      }
    if (!any) break;
    ::nanosleep(&ts, nullptr);
  }
  for (auto& slot : g_tracked)
    if (pid_t p = slot.load()) ::kill(p, SIGKILL);
  ::_exit(128 + sig);
}

std::string binDir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

// Starts a program with its output thrown away (standard error kept in errFile when given).
pid_t spawn(const std::vector<std::string>& args, const std::string& errFile = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int nul = ::open("/dev/null", O_RDWR);
    int err = errFile.empty() ? nul : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(nul, 0);
    ::dup2(nul, 1);
    ::dup2(err < 0 ? nul : err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid > 0) track(pid);
  return pid;
}

// Runs a program to its end; its exit status, or -1 when it could not run or was killed at the time-out.
int runProgram(const std::vector<std::string>& args, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  pid_t pid = spawn(args);
  if (pid < 0) return -1;
  auto deadline = Clock::now() + timeout;
  int st = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      untrack(pid);
      return -1;
    }
    if (Clock::now() >= deadline) {
      stopProcess(pid, true);
      return -1;
    }
    sleepMs(2);
  }
  untrack(pid);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The OVLService processes whose OVL_ROOT is root.
std::vector<pid_t> servicesOf(const std::string& root) {
  std::vector<pid_t> out;
  std::string exe = binDir() + "/OVLService";
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    auto target = std::filesystem::read_symlink(base + "/exe", ec);
    if (ec || target.string() != exe) continue;
    std::string env = readText(base + "/environ");
    if (env.find("OVL_ROOT=" + root + std::string(1, '\0')) == std::string::npos) continue;
    if (processGone(pid)) continue;
    out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// SQLite, as a reader of the service's file and as the raw baseline writer.

class Sql {
 public:
  Sql() = default;
  ~Sql() { close(); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  bool open(const std::string& path, bool readOnly) {
    close();
    int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      close();
      return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    return true;
  }
  void close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  sqlite3* handle() const { return db_; }
  bool exec(const std::string& sql) {
    return db_ && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  std::string error() const { return db_ ? sqlite3_errmsg(db_) : "not open"; }
  // The first column of the first row, as text; nullopt when the query fails or gives no row.
  std::optional<std::string> text(const std::string& sql, const std::string& bind = {}) {
    if (!db_) return std::nullopt;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::nullopt;
    if (!bind.empty()) sqlite3_bind_text(st, 1, bind.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::string> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(st);
    return out;
  }
  std::optional<long long> number(const std::string& sql) {
    auto t = text(sql);
    if (!t) return std::nullopt;
    return std::atoll(t->c_str());
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Polls the service's file with a read-only connection of its own every few milliseconds until the
// table holds target rows or the time is up; gives the rows seen last and when target was reached.
long long waitStored(const std::string& dbPath, const std::string& table, long long target, double timeoutSec,
                     Clock::time_point& reached, const std::function<bool()>& giveUp = {}) {
  auto t0 = Clock::now();
  Sql db;
  sqlite3_stmt* st = nullptr;
  long long seen = 0;
  // The tables are new in each run and nothing deletes from them, so the largest id is the count,
  // and it is read from the index alone, without holding the file long.
  std::string sql = "select max(id) from " + quoted(table);
  while (since(t0) < timeoutSec) {
    if (!db.handle()) {
      struct stat sb{};
      if (::stat(dbPath.c_str(), &sb) == 0) db.open(dbPath, true);
    }
    if (db.handle() && !st) sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr);
    if (st) {
      if (sqlite3_step(st) == SQLITE_ROW) seen = sqlite3_column_int64(st, 0);
      sqlite3_reset(st);
      if (seen >= target) {
        reached = Clock::now();
        break;
      }
    }
    if (giveUp && giveUp()) break;
    sleepMs(3);
  }
  if (st) sqlite3_finalize(st);
  return seen;
}

long long countRows(const std::string& dbPath, const std::string& table) {
  Sql db;
  if (!db.open(dbPath, true)) return -1;
  return db.number("select count(*) from " + quoted(table)).value_or(-1);
}

// How the service's file is kept, read off the running service.
struct StoreSettings {
  std::string journalMode;  // as PRAGMA journal_mode takes it
  int synchronous = 2;
  std::string basis;        // how the two were found, for the table's notes
};

const char* syncName(int level) {
  static const char* names[] = {"off", "normal", "full", "extra"};
  return level >= 0 && level <= 3 ? names[level] : "?";
}

// The journal mode of the live file: WAL is a property of the file; the modes of the rollback journal
// are told apart by what stays beside the file between transactions.
std::string liveJournalMode(const std::string& dbPath) {
  Sql db;
  std::string mode = "delete";
  if (db.open(dbPath, true)) mode = db.text("PRAGMA journal_mode").value_or("delete");
  std::transform(mode.begin(), mode.end(), mode.begin(), ::tolower);
  if (mode != "wal") {
    // A journal that stays between transactions; looked at three times, so that one caught in the
    // middle of a commit does not count.
    int kept = 0, empty = 0;
    for (int i = 0; i < 3; ++i) {
      struct stat sb{};
      if (::stat((dbPath + "-journal").c_str(), &sb) == 0) ++kept, empty += sb.st_size == 0;
      if (i < 2) sleepMs(20);
    }
    if (kept == 3) mode = empty == 3 ? "truncate" : "persist";
  }
  return mode;
}

// ---------------------------------------------------------------------------------------------------
// Rows written by the baseline and by the clients: the same bytes on both sides.

const std::string kActionName = "MainWindow.Toolbar.Export";

std::string actionData(int client, int i) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "client %d action %06d ", client, i);
  std::string s = buf;
  s.resize(64, 'd');
  return s;
}
// Start events only: a stop event makes the service forget the application until it registers again,
// and the clients of a row share one application.
constexpr int kEventStart = 3;

std::string base64(const std::string& in, char pad) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += abc[v >> 18 & 63], out += abc[v >> 12 & 63], out += abc[v >> 6 & 63], out += abc[v & 63];
  }
  if (i < in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
    out += abc[v >> 18 & 63], out += abc[v >> 12 & 63];
    out += i + 1 < in.size() ? abc[v >> 6 & 63] : pad;
    out += pad;
  }
  return out;
}
// The service names an application's action table by this id.
std::string appIdOf(const std::string& name, const std::string& version) { return base64(name + version, 'A'); }

struct InsertWork {
  std::string createSql;  // copied from the service's file
  std::string insertSql;
  int rows = 0;
  std::function<void(sqlite3_stmt*, int)> bind;
};

InsertWork actionInserts(const std::string& createSql, const std::string& table, int clients, int rows) {
  InsertWork w;
  w.createSql = createSql;
  w.insertSql = "insert into " + quoted(table) + "(type, key, count, data, timestamp) values(?, ?, ?, ?, ?)";
  w.rows = rows;
  int per = rows / clients;
  w.bind = [per](sqlite3_stmt* st, int r) {
    std::string data = actionData(r / per, r % per);
    sqlite3_bind_int(st, 1, 5);
    sqlite3_bind_text(st, 2, kActionName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 3, 1);
    sqlite3_bind_text(st, 4, data.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(std::time(nullptr)));
  };
  return w;
}

InsertWork eventInserts(const std::string& createSql, const std::string& name, const std::string& version, int rows) {
  InsertWork w;
  w.createSql = createSql;
  w.insertSql = "insert into EventTbl(type, name, version, timestamp, metrics) values(?, ?, ?, ?, ?)";
  w.rows = rows;
  w.bind = [name, version](sqlite3_stmt* st, int) {
    int type = kEventStart;
    sqlite3_bind_int(st, 1, type);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, version.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(std::time(nullptr)));
    sqlite3_bind_int(st, 5, type == 3 ? 1 : 0);
  };
  return w;
}

bool prepareBaselineFile(Sql& db, const std::string& path, const StoreSettings& s, const std::string& createSql,
                         std::string& error) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!db.open(path, false)) {
    error = "cannot create " + path;
    return false;
  }
  if (!db.exec("PRAGMA journal_mode=" + s.journalMode) ||
      !db.exec("PRAGMA synchronous=" + std::to_string(s.synchronous)) || !db.exec(createSql)) {
    error = "baseline schema: " + db.error();
    return false;
  }
  return true;
}

// Rows per second of the raw inserts: 100 a transaction through one reused statement.
double rawInsertRate(const std::string& path, const StoreSettings& s, const InsertWork& w, std::string& error) {
  Sql db;
  if (!prepareBaselineFile(db, path, s, w.createSql, error)) return 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.handle(), w.insertSql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    error = "baseline insert: " + db.error();
    return 0;
  }
  auto t0 = Clock::now();
  bool ok = true;
  for (int r = 0; r < w.rows && ok;) {
    ok = db.exec("begin");
    for (int k = 0; k < 100 && r < w.rows && ok; ++k, ++r) {
      w.bind(st, r);
      ok = sqlite3_step(st) == SQLITE_DONE;
      sqlite3_reset(st);
    }
    ok = ok && db.exec("commit");
  }
  double secs = since(t0);
  sqlite3_finalize(st);
  if (!ok) {
    error = "baseline insert: " + db.error();
    return 0;
  }
  return w.rows / secs;
}

// Syncs per single-row commit of a raw connection at each synchronous level, in the journal mode given.
std::vector<double> calibrateSyncs(const std::string& dir, const std::string& journalMode, const InsertWork& w,
                                   int commits) {
  std::vector<double> out;
  for (int level = 0; level <= 3; ++level) {
    std::string folder = dir + "/sync" + std::to_string(level);
    std::filesystem::create_directories(folder);
    StoreSettings s{journalMode, level, ""};
    Sql db;
    std::string error;
    sqlite3_stmt* st = nullptr;
    if (!prepareBaselineFile(db, folder + "/cal.db", s, w.createSql, error) ||
        sqlite3_prepare_v2(db.handle(), w.insertSql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out.push_back(-1);
      continue;
    }
    auto one = [&](int r) {
      db.exec("begin");
      w.bind(st, r);
      sqlite3_step(st);
      sqlite3_reset(st);
      db.exec("commit");
    };
    one(0);
    ovltest::syncs::start(folder);
    for (int r = 1; r <= commits; ++r) one(r);
    const int syncs = ovltest::syncs::stop();
    sqlite3_finalize(st);
    out.push_back(static_cast<double>(syncs) / commits);
  }
  return out;
}

// The level whose raw syncs per commit match the service's; among equals the likelier setting.
int matchSyncLevel(double serviceSyncs, const std::vector<double>& raw) {
  int best = -1;
  double bestDiff = 1e9;
  for (int level : {2, 1, 3, 0}) {
    if (level >= static_cast<int>(raw.size()) || raw[level] < 0) continue;
    double d = std::fabs(raw[level] - serviceSyncs);
    if (d + 1e-9 < bestDiff) best = level, bestDiff = d;
  }
  return best;
}

// ---------------------------------------------------------------------------------------------------
// Client threads: each sets itself up (its own COM apartment, connection, registration), says it is
// ready, waits for the start, then works.

class Crew {
 public:
  using Body = std::function<void(int index, Crew& crew)>;
  Crew(int n, Body body) : n_(n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, body, i] {
      try {
        body(i, *this);
      } catch (const std::exception& e) {
        fail(e.what());
        ready(e.what());
      }
      std::lock_guard<std::mutex> g(mu_);
      ++done_;
      cv_.notify_all();
    });
  }
  ~Crew() {
    abort();
    requestStop();
    join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // A body's setup is done (error empty on success); blocks until the start, false when aborted.
  bool ready(const std::string& error = {}) {
    std::unique_lock<std::mutex> g(mu_);
    if (!error.empty() && error_.empty()) error_ = error;
    ++ready_;
    cv_.notify_all();
    cv_.wait(g, [&] { return go_ || aborted_; });
    return go_ && !aborted_;
  }
  // All bodies ready without error within the time-out; else the error.
  bool allReady(std::string& error, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> g(mu_);
    bool all = cv_.wait_for(g, timeout, [&] { return ready_ == n_; });
    if (!error_.empty() || !all) {
      error = !error_.empty() ? error_ : "clients not ready in time";
      return false;
    }
    return true;
  }
  void go() {
    std::lock_guard<std::mutex> g(mu_);
    go_ = true;
    cv_.notify_all();
  }
  void abort() {
    std::lock_guard<std::mutex> g(mu_);
    aborted_ = true;
    cv_.notify_all();
  }
  void requestStop() {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  bool stopRequested() {
    std::lock_guard<std::mutex> g(mu_);
    return stop_;
  }
  // Waits until stop is requested (a client that keeps its connection open until the rows are stored).
  void waitStop() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return stop_; });
  }
  void fail(const std::string& e) {
    std::lock_guard<std::mutex> g(mu_);
    if (error_.empty()) error_ = e;
  }
  bool failed() {
    std::lock_guard<std::mutex> g(mu_);
    return !error_.empty();
  }
  // Waits for the bodies. Those still in a call after `grace` are freed by `unstick` (which ends the
  // server they wait on) before they are joined.
  std::string join(std::chrono::seconds grace = std::chrono::seconds(15), const std::function<void()>& unstick = {}) {
    bool stuck;
    {
      std::unique_lock<std::mutex> g(mu_);
      stuck = !cv_.wait_for(g, grace, [&] { return done_ == n_; });
    }
    if (stuck && unstick) unstick();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    std::lock_guard<std::mutex> g(mu_);
    if (stuck && error_.empty()) error_ = "clients stuck in calls; the service was ended";
    return error_;
  }

 private:
  int n_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ready_ = 0, done_ = 0;
  bool go_ = false, aborted_ = false, stop_ = false;
  std::string error_;
  std::vector<std::thread> threads_;
};

std::string hrText(const char* what, HRESULT hr) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s: 0x%08X", what, static_cast<unsigned>(hr));
  return buf;
}

// One application thread: its apartment, its connection to the class, its registration.
struct ComCaller {
  ovl::client::ComInit com;
  ovl::client::OvalithClient client;
  LONG handle = 0;
  std::string error;
  ComCaller(const std::string& app, const std::string& version) {
    HRESULT hr = com.result();
    if (FAILED(hr)) {
      error = hrText("CoInitializeEx", hr);
      return;
    }
    if ((hr = client.connect()) != S_OK) {
      error = hrText("connect", hr);
      return;
    }
    if ((hr = client.initService(app, version, &handle)) != S_OK) error = hrText("initService", hr);
  }
};

// ---------------------------------------------------------------------------------------------------
// The service of one row: a fresh OVL_ROOT, OVLService registered there and started through activation
// by a client of the main thread, which holds its object (and so the server) until the row ends.

class ServiceRun {
 public:
  ServiceRun() = default;
  ~ServiceRun() { stop(); }
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  // Empty on success, else why not.
  std::string start() {
    root_ = std::make_unique<ovlbench::BenchRoot>();
    if (!root_->ok()) return "cannot make an OVL_ROOT";
    if (std::string e = registerClass(); !e.empty()) return e;
    HRESULT hr = holder_.connect();
    if (hr != S_OK) return hrText("activation", hr);
    if ((hr = holder_.initService("BenchHolder", "1.0", &handle_)) != S_OK) return hrText("initService", hr);
    auto pids = servicesOf(root_->path());
    if (pids.size() != 1) return "expected one OVLService of this root, found " + std::to_string(pids.size());
    pid_ = pids[0];
    track(pid_);
    return {};
  }
  // Ends the service processes of this root; the root and its files stay. The holder lets go after,
  // so that it never waits on a server that does not answer.
  void endService() {
    if (root_) {
      for (pid_t p : servicesOf(root_->path())) stopProcess(p, false);
    }
    if (pid_ > 0) untrack(pid_);
    pid_ = 0;
    holder_.disconnect();
  }
  void stop() {
    endService();
    root_.reset();
  }

  // OVLService /RegServer (per user when not root) in the current OVL_ROOT.
  static std::string registerClass() {
    std::string sw = ::geteuid() == 0 ? "/RegServer" : "/RegServerPerUser";
    int st = runProgram({binDir() + "/OVLService", sw});
    return st == 0 ? std::string() : "OVLService " + sw + " exited with " + std::to_string(st);
  }

  pid_t pid() const { return pid_; }
  const ovlbench::BenchRoot& root() const { return *root_; }
  std::string dbPath() const { return root_->traceDb(); }
  ovl::client::OvalithClient& holder() { return holder_; }
  bool alive() const { return pid_ > 0 && !processGone(pid_); }

 private:
  std::unique_ptr<ovlbench::BenchRoot> root_;
  ovl::client::OvalithClient holder_;
  LONG handle_ = 0;
  pid_t pid_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// The table.

struct Row {
  std::string id;     // filterable name, also the JSON name
  std::string path;   // what the table calls it
  std::string goalText;
  std::string unit;   // of the figures
  bool measured = false;
  bool skipped = false;
  std::string why;     // not measured, or skipped
  double value = 0, baseline = 0, ratio = 0;
  std::string figure, baselineText, ratioText;
  bool met = false;
  std::string note;
  double seconds = 0;  // of the path's measurement
  int clients = 1;
};

std::string human(double v) {
  char buf[32];
  if (v >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2fM", v / 1e6);
  else if (v >= 1e4)
    std::snprintf(buf, sizeof buf, "%.1fk", v / 1e3);
  else if (v >= 1e3)
    std::snprintf(buf, sizeof buf, "%.2fk", v / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}
std::string ms(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, seconds < 0.01 ? "%.2f ms" : "%.0f ms", seconds * 1e3);
  return buf;
}
std::string pct(double r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f %%", r * 100);
  return buf;
}

// A rate row: the path's figure against the baseline's, goal a least share of it.
void rateRow(Row& row, double value, double baseline, double goal) {
  row.measured = true;
  row.value = value;
  row.baseline = baseline;
  row.ratio = baseline > 0 ? value / baseline : 0;
  row.figure = human(value) + " " + row.unit;
  row.baselineText = human(baseline) + " " + row.unit;
  row.ratioText = pct(row.ratio);
  row.met = row.ratio >= goal;
}

// ---------------------------------------------------------------------------------------------------
// COM round trip

constexpr int kHandleOnWire = 14573;

// The frames the COM wire carries for one logAppAction call and its answer.
std::vector<std::uint8_t> invokeFrame() {
  using namespace ovl::com::wire;
  Message m;
  m.type = MsgType::InvokeRequest;
  m.callId = 1;
  m.object = 1;
  m.dispid = DISPID_logAppAction;
  m.flags = DISPATCH_METHOD;
  m.args.resize(3);
  m.args[0].value.vt = VT_I4;
  m.args[0].value.i4 = kHandleOnWire;
  m.args[1].value.vt = VT_BSTR;
  m.args[1].value.str = ovl::platform::utf8ToUtf16(kActionName);
  m.args[2].value.vt = VT_BSTR;
  m.args[2].value.str = ovl::platform::utf8ToUtf16(std::string(64, 'd'));
  return encodeFrame(m);
}
std::vector<std::uint8_t> replyFrame() {
  using namespace ovl::com::wire;
  Message m;
  m.type = MsgType::InvokeReply;
  m.callId = 1;
  m.hr = S_OK;
  return encodeFrame(m);
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w, n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool readAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= static_cast<std::size_t>(r);
  }
  return true;
}

int connectUnix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The baseline server: a Unix socket, a thread per connection, blocking reads of a frame (header, then
// the payload its length names) each answered by the fixed reply bytes.
class FrameEchoServer {
 public:
  FrameEchoServer(std::string path, std::vector<std::uint8_t> reply) : path_(std::move(path)), reply_(std::move(reply)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FrameEchoServer() {
    if (fd_ >= 0) {
      stopping_ = true;
      int wake = connectUnix(path_);  // unblocks accept
      if (wake >= 0) ::close(wake);
      acceptor_.join();
      ::close(fd_);
    }
    for (auto& t : conns_) t.join();  // each ends when its client closes
    ::unlink(path_.c_str());
  }
  FrameEchoServer(const FrameEchoServer&) = delete;
  FrameEchoServer& operator=(const FrameEchoServer&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  void acceptLoop() {
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (conns_.size() >= 64) {  // bounded: the benchmark has at most 8 clients
        ::close(c);
        continue;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::vector<std::uint8_t> buf(ovl::com::wire::kHeaderSize);
    while (readAll(c, buf.data(), ovl::com::wire::kHeaderSize)) {
      std::uint32_t len = buf[12] | buf[13] << 8 | buf[14] << 16 | static_cast<std::uint32_t>(buf[15]) << 24;
      if (len > ovl::com::wire::kMaxPayload) break;
      std::vector<std::uint8_t> payload(len);
      if (!readAll(c, payload.data(), len) || !writeAll(c, reply_.data(), reply_.size())) break;
    }
    ::close(c);
  }

  std::string path_;
  std::vector<std::uint8_t> reply_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the accept thread only, joined after it
};

// Calls per second of `clients` threads, each looping `call` on its own connection for `seconds`.
struct CallRate {
  double rate = 0;
  std::string error;
};

template <typename Setup>
CallRate measureCalls(int clients, double seconds, Setup setup, const std::function<void()>& unstick = {}) {
  std::vector<long> counts(clients, 0);
  Crew crew(clients, [&](int i, Crew& c) {
    std::string error;
    auto call = setup(error);  // a callable giving "" per successful call, or the error
    if (!c.ready(error) || !error.empty()) return;
    long n = 0;
    while (!c.stopRequested()) {
      if (std::string e = call(); !e.empty()) {
        c.fail(e);
        break;
      }
      ++n;
    }
    counts[i] = n;
  });
  CallRate out;
  if (!crew.allReady(out.error)) return out;
  auto t0 = Clock::now();
  crew.go();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  crew.requestStop();
  out.error = crew.join(std::chrono::seconds(15), unstick);
  double secs = since(t0);
  long total = 0;
  for (long n : counts) total += n;
  if (out.error.empty()) out.rate = total / secs;
  return out;
}

CallRate comPathRate(int clients, double seconds, const std::function<void()>& unstick) {
  return measureCalls(
      clients, seconds,
      [](std::string& error) {
    auto caller = std::make_shared<ComCaller>("BenchCom", "1.0");
    error = caller->error;
    const std::string data(64, 'd');
    std::function<std::string()> call = [caller, data] {
      HRESULT hr = caller->client.logAppAction(caller->handle, kActionName, data);
      return hr == S_OK ? std::string() : hrText("logAppAction", hr);
    };
    for (int k = 0; k < 50 && error.empty(); ++k) error = call();  // warm
    return call;
      },
      unstick);
}

CallRate comBaselineRate(const std::string& sockPath, int clients, double seconds) {
  auto request = invokeFrame();
  auto reply = replyFrame();
  FrameEchoServer server(sockPath, reply);
  if (!server.ok()) return {0, "cannot listen on " + sockPath};
  return measureCalls(clients, seconds, [&](std::string& error) {
    struct Conn {
      int fd = -1;
      ~Conn() {
        if (fd >= 0) ::close(fd);
      }
    };
    auto conn = std::make_shared<Conn>();
    conn->fd = connectUnix(sockPath);
    if (conn->fd < 0) error = "cannot connect to the baseline server";
    std::size_t want = reply.size();
    // As the COM client does: one send of the frame, then reads into a buffer until the reply is whole.
    std::function<std::string()> call = [conn, request, want] {
      if (!writeAll(conn->fd, request.data(), request.size())) return std::string("baseline send failed");
      std::uint8_t buf[16384];
      std::size_t got = 0;
      while (got < want) {
        ssize_t r = ::recv(conn->fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::string("baseline reply lost");
        got += static_cast<std::size_t>(r);
      }
      return std::string();
    };
    return call;
  });
}

void runComRows(const Options& opt, std::vector<Row*> rows /* clients 1, 8 */, const std::vector<int>& clients) {
  ServiceRun svc;
  std::string e = svc.start();
  std::vector<CallRate> path;
  for (int n : clients)
    path.push_back(e.empty() ? comPathRate(n, opt.minTime, [&] { svc.endService(); }) : CallRate{0, e});
  svc.stop();  // the baseline runs with the machine to itself, in a root of its own
  ovlbench::BenchRoot scratch;
  std::string sock = scratch.path() + "/baseline.sock";
  for (std::size_t k = 0; k < clients.size(); ++k) {
    Row& row = *rows[k];
    if (!path[k].error.empty()) {
      row.why = path[k].error;
      continue;
    }
    CallRate base = comBaselineRate(sock, clients[k], opt.minTime);
    if (!base.error.empty()) {
      row.why = "baseline: " + base.error;
      continue;
    }
    rateRow(row, path[k].rate, base.rate, clients[k] == 1 ? 0.5 : 0.4);
    row.seconds = opt.minTime;
  }
}

// ---------------------------------------------------------------------------------------------------
// Rows until stored

struct StoredOutcome {
  double rate = 0;
  double seconds = 0;
  long long stored = 0;
  bool complete = false;
  std::string error;
};

// Starts the crew, waits for target rows in table, then lets the clients go.
StoredOutcome runUntilStored(Crew& crew, ServiceRun& svc, const std::string& table, long long target,
                             double timeoutSec) {
  const std::string dbPath = svc.dbPath();
  StoredOutcome out;
  if (!crew.allReady(out.error)) return out;
  auto t0 = Clock::now();
  crew.go();
  Clock::time_point reached{};
  out.stored = waitStored(dbPath, table, target, timeoutSec, reached, [&] { return crew.failed(); });
  out.complete = out.stored >= target;
  out.seconds = out.complete ? std::chrono::duration<double>(reached - t0).count() : since(t0);
  crew.requestStop();
  out.error = crew.join(std::chrono::seconds(5), [&] { svc.endService(); });
  if (out.complete) {
    long long n = countRows(dbPath, table);
    if (n != target) out.error = "the table holds " + std::to_string(n) + " rows, not " + std::to_string(target);
  }
  out.rate = out.stored / out.seconds;
  return out;
}

// The statement that made the table, read off the service's file (retried while the service writes);
// empty with error set when it cannot be read.
std::string createSqlOf(const std::string& dbPath, const std::string& table, std::string& error) {
  auto t0 = Clock::now();
  do {
    Sql r;
    if (!r.open(dbPath, true)) {
      error = "cannot open " + dbPath;
    } else if (auto sql = r.text("select sql from sqlite_master where type='table' and name=?", table)) {
      if (!sql->empty()) return *sql;
      error = "no table " + table + " in the service's file";
    } else {
      error = "reading the schema of " + table + ": " + r.error();
    }
    sleepMs(50);
  } while (since(t0) < 10);
  return {};
}

// What the service's file and connection are, read once per run off the first service that stores.
struct StoreFacts {
  bool known = false;
  StoreSettings settings;
  std::string error;
};
StoreFacts g_facts;

// The service's synchronous setting, told by the syncs it makes per commit (traced while the holder
// stores single actions one at a time) against raw connections of each level.
bool learnStoreSettings(ServiceRun& svc) {
  if (g_facts.known) return g_facts.error.empty();
  g_facts.known = true;
  g_facts.settings.journalMode = "delete";
  StoreSettings& s = g_facts.settings;
  const std::string db = svc.dbPath();
  const std::string probeApp = "BenchSyncProbe";
  const std::string table = appIdOf(probeApp, "1.0");
  auto& client = svc.holder();
  LONG h = 0;
  if (client.initService(probeApp, "1.0", &h) != S_OK || client.logAppAction(h, kActionName, "probe") != S_OK) {
    g_facts.error = "cannot store a probe action";
    return false;
  }
  Clock::time_point reached;
  if (waitStored(db, table, 1, 20, reached) < 1) {
    g_facts.error = "the probe action was not stored";
    return false;
  }
  s.journalMode = liveJournalMode(db);
  std::string createSql = createSqlOf(db, table, g_facts.error);
  if (createSql.empty()) return false;
  g_facts.error.clear();
  InsertWork work = actionInserts(createSql, table, 1, 1000);
  const int commits = 4;
  std::vector<double> raw = calibrateSyncs(svc.root().path() + "/synccal", s.journalMode, work, commits);
  {
    // The fallback: what a connection opened by the store layer starts with.
    CSQLite c;
    if (c.Open(svc.root().path() + "/synccal/fresh.db")) {
      auto st = c.Prepare("PRAGMA synchronous");
      if (st->Step()) s.synchronous = st->GetInt(0);
    }
  }
  std::string out = svc.root().path() + "/strace.out";
  std::string straceBin = "/usr/bin/strace";
  if (::access(straceBin.c_str(), X_OK) != 0) {
    s.basis = "journal mode read off tavrin_zel.db; synchronous: no strace, default of a store connection";
    return true;
  }
  pid_t tracer = spawn({straceBin, "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-o", out, "-p",
                        std::to_string(svc.pid())});
  // Attached once every thread of the service has a tracer.
  bool attached = false;
  for (int i = 0; i < 300 && !attached && tracer > 0; ++i) {
    attached = true;
    std::error_code ec;
    for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(svc.pid()) + "/task", ec)) {
      std::string st = readText(t.path().string() + "/status");
      auto p = st.find("TracerPid:");
      if (p == std::string::npos || std::atoi(st.c_str() + p + 10) == 0) attached = false;
    }
    if (!attached) sleepMs(10);
  }
  double serviceSyncs = -1;
  if (attached) {
    sleepMs(50);
    bool ok = true;
    for (int k = 1; k <= commits && ok; ++k) {
      ok = client.logAppAction(h, kActionName, "probe " + std::to_string(k)) == S_OK &&
           waitStored(db, table, 1 + k, 20, reached) >= 1 + k;
      sleepMs(30);  // the commit's last sync may follow the row becoming visible
    }
    ::kill(tracer, SIGINT);
    int st = 0;
    for (int i = 0; i < 300 && ::waitpid(tracer, &st, WNOHANG) != tracer; ++i) sleepMs(10);
    untrack(tracer);
    if (ok) {
      std::ifstream in(out);
      std::string line;
      int n = 0;
      std::string folder = svc.root().dataFolder();
      while (std::getline(in, line)) {
        auto lt = line.find('<'), gt = line.find('>', lt == std::string::npos ? 0 : lt);
        if (lt == std::string::npos || gt == std::string::npos) continue;
        std::string file = line.substr(lt + 1, gt - lt - 1);
        if (file.rfind(db, 0) == 0 || file == folder) ++n;
      }
      serviceSyncs = static_cast<double>(n) / commits;
    }
  } else {
    stopProcess(tracer, true);
  }
  int level = serviceSyncs >= 0 ? matchSyncLevel(serviceSyncs, raw) : -1;
  char buf[256];
  if (level >= 0) {
    s.synchronous = level;
    std::snprintf(buf, sizeof buf,
                  "journal mode read off tavrin_zel.db; synchronous from the service's %.1f syncs per commit "
                  "(raw off/normal/full/extra: %.1f/%.1f/%.1f/%.1f)",
                  serviceSyncs, raw[0], raw[1], raw[2], raw[3]);
  } else {
    std::snprintf(buf, sizeof buf,
                  "journal mode read off tavrin_zel.db; synchronous: tracing failed, default of a store connection");
  }
  s.basis = buf;
  return true;
}


void finishStoreRow(Row& row, ServiceRun& svc, const StoredOutcome& o, const std::string& table, double goal,
                    const std::function<InsertWork(const std::string&)>& work) {
  if (!o.error.empty() && o.stored == 0) {
    row.why = o.error;
    return;
  }
  std::string error;
  std::string createSql = createSqlOf(svc.dbPath(), table, error);
  svc.stop();  // the baseline runs with the machine to itself
  if (createSql.empty()) {
    row.why = error + " (" + std::to_string(o.stored) + " rows stored in " + std::to_string(int(o.seconds)) + " s)";
    return;
  }
  error.clear();
  // The row's root is gone with the service; the baseline writes in a root of its own.
  ovlbench::BenchRoot scratch;
  InsertWork w = work(createSql);
  double base = rawInsertRate(scratch.path() + "/baseline.db", g_facts.settings, w, error);
  if (!error.empty()) {
    row.why = error;
    return;
  }
  rateRow(row, o.rate, base, goal);
  row.seconds = o.seconds;
  if (!o.complete)
    row.note = "timed out: " + std::to_string(o.stored) + " rows stored in " + std::to_string(int(o.seconds)) + " s";
  if (!o.error.empty()) row.note += (row.note.empty() ? "" : "; ") + o.error;
}

constexpr double kStoreTimeout = 40;

// A store row run several times, each time a fresh service followed by its baseline, and told by
// the medians of both: the disk's sync times wander from one second to the next, and one lucky or
// unlucky run on either side would decide the ratio.
constexpr int kStoreRounds = 3;

void medianOfRounds(Row& row, double goal, const std::function<void(Row&)>& once) {
  std::vector<double> values, baselines;
  Row last = row;
  for (int k = 0; k < kStoreRounds; ++k) {
    last = row;
    once(last);
    if (!last.measured) {
      row = last;
      return;
    }
    values.push_back(last.value);
    baselines.push_back(last.baseline);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::string note = last.note;
  rateRow(last, median(values), median(baselines), goal);
  char buf[160];
  std::snprintf(buf, sizeof buf, "medians of %d runs each; path %s..%s, baseline %s..%s", kStoreRounds,
                human(*std::min_element(values.begin(), values.end())).c_str(),
                human(*std::max_element(values.begin(), values.end())).c_str(),
                human(*std::min_element(baselines.begin(), baselines.end())).c_str(),
                human(*std::max_element(baselines.begin(), baselines.end())).c_str());
  last.note = note.empty() ? buf : note + "; " + buf;
  row = last;
}

// A service for a store row, with the settings of its file learned; false with the row's reason.
bool startStoreService(ServiceRun& svc, Row& row) {
  if (std::string e = svc.start(); !e.empty()) {
    row.why = e;
    return false;
  }
  if (!learnStoreSettings(svc)) {
    row.why = g_facts.error;
    return false;
  }
  return true;
}

void runComStoreRow(Row& row, bool events) {
  const int clients = 4;
  const int total = events ? 20000 : 100000;
  const int per = total / clients;
  const std::string app = events ? "BenchEvents" : "BenchActions", version = "1.0";
  ServiceRun svc;
  if (!startStoreService(svc, row)) return;
  Crew crew(clients, [&](int i, Crew& c) {
    ComCaller caller(app, version);
    if (!c.ready(caller.error) || !caller.error.empty()) return;
    for (int k = 0; k < per; ++k) {
      if (k % 256 == 0 && c.stopRequested()) return;
      HRESULT hr = events ? caller.client.logAppEvent(caller.handle, kEventStart)
                          : caller.client.logAppAction(caller.handle, kActionName, actionData(i, k));
      if (hr != S_OK) {
        c.fail(hrText(events ? "logAppEvent" : "logAppAction", hr));
        return;
      }
    }
  });
  std::string table = events ? "EventTbl" : appIdOf(app, version);
  StoredOutcome o = runUntilStored(crew, svc, table, total, kStoreTimeout);
  finishStoreRow(row, svc, o, table, events ? 0.5 : 0.8, [&](const std::string& sql) {
    return events ? eventInserts(sql, app, version, total) : actionInserts(sql, table, clients, total);
  });
}

// ---------------------------------------------------------------------------------------------------
// Loopback TCP

int connectTcp(unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

unsigned publishedPort() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD type = 0, value = 0, size = sizeof value;
  LONG rc = RegQueryValueExA(key, "port", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_DWORD && value > 0 && value < 65536 ? value : 0;
}

// Registers over the connection and gives the app id of the reply, or "" with error set.
std::string registerOverTcp(int fd, const std::string& app, const std::string& version, std::string& error) {
  std::string msg = "{\"msg_type\":10,\"appid\":\"\",\"log_type\":3,\"appname\":\"" + app + "\",\"appversion\":\"" +
                    version + "\"}";
  if (!writeAll(fd, reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())) {
    error = "registration not sent";
    return {};
  }
  ZEL::MessageFramer framer;
  std::vector<ZEL::MessageFramer::Piece> pieces;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    framer.feed(buf, static_cast<std::size_t>(n), pieces);
    for (auto& piece : pieces) {
      if (piece.kind != ZEL::MessageFramer::Kind::Message) continue;
      try {
        boost::property_tree::ptree tree;
        std::istringstream in(piece.text);
        boost::property_tree::read_json(in, tree);
        return tree.get<std::string>("appid");
      } catch (const std::exception& e) {
        error = std::string("registration reply: ") + e.what();
        return {};
      }
    }
    pieces.clear();
  }
  error = "no registration reply";
  return {};
}

void runTcpRow(Row& row) {
  const int clients = 4, total = 100000, per = total / clients;
  const std::string app = "BenchTcp", version = "1.0";
  ServiceRun svc;
  if (!startStoreService(svc, row)) return;
  unsigned port = 0;
  for (int i = 0; i < 200 && !(port = publishedPort()); ++i) sleepMs(50);
  if (!port) {
    row.why = "no port published in HKLM\\" + std::string(kZelKeyPath);
    return;
  }
  std::mutex idLock;
  std::string appId;
  Crew crew(clients, [&](int i, Crew& c) {
    int fd = -1;
    for (int k = 0; k < 100 && fd < 0; ++k)
      if ((fd = connectTcp(port)) < 0) sleepMs(50);
    if (fd < 0) {
      c.ready("cannot connect to 127.0.0.1:" + std::to_string(port));
      return;
    }
    std::string error;
    std::string id = registerOverTcp(fd, app, version, error);
    std::string stream;
    if (error.empty()) {
      {
        std::lock_guard<std::mutex> g(idLock);
        appId = id;
      }
      const std::string name = base64(kActionName, '=');
      stream.reserve(static_cast<std::size_t>(per) * 160);
      for (int k = 0; k < per; ++k)
        stream += "{\"msg_type\":14,\"appid\":\"" + id + "\",\"log_type\":0,\"actname\":\"" + name +
                  "\",\"actdata\":\"" + base64(actionData(i, k), '=') + "\"}";
    }
    if (c.ready(error) && error.empty()) {
      if (!writeAll(fd, reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()))
        c.fail("the service stopped reading");
      else
        c.waitStop();  // the connection stays open until the rows are stored
    }
    ::close(fd);
  });
  std::string error;
  if (!crew.allReady(error)) {
    row.why = error;
    return;
  }
  std::string table;
  {
    std::lock_guard<std::mutex> g(idLock);
    table = appId;
  }
  if (table.empty()) {
    row.why = "the registration reply carries no app id";
    return;
  }
  StoredOutcome o = runUntilStored(crew, svc, table, total, kStoreTimeout);
  finishStoreRow(row, svc, o, table, 0.8,
                 [&](const std::string& sql) { return actionInserts(sql, table, clients, total); });
}

// ---------------------------------------------------------------------------------------------------
// Start

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void runStartRow(Row& row) {
  const int starts = 5, execs = 15;
  std::vector<double> path;
  for (int k = 0; k < starts; ++k) {
    ovlbench::BenchRoot root;
    if (std::string e = ServiceRun::registerClass(); !e.empty()) {
      row.why = e;
      return;
    }
    ovl::client::OvalithClient c;
    LONG h = 0;
    auto t0 = Clock::now();
    HRESULT hr = c.connect();
    if (hr == S_OK) hr = c.initService("BenchStart", "1.0", &h);
    double secs = since(t0);
    auto pids = servicesOf(root.path());
    for (pid_t p : pids) track(p);
    c.disconnect();
    for (pid_t p : pids) stopProcess(p, false);
    if (hr != S_OK) {
      row.why = hrText("activation", hr);
      return;
    }
    path.push_back(secs);
  }
  std::vector<double> base;
  std::string ctl = binDir() + "/ovlctl";
  for (int k = 0; k < execs; ++k) {
    auto t0 = Clock::now();
    int st = runProgram({ctl, "--help"});
    if (st < 0) {
      row.why = "ovlctl --help did not run";
      return;
    }
    base.push_back(since(t0));
  }
  row.measured = true;
  row.value = median(path);
  row.baseline = median(base);
  row.ratio = row.value / row.baseline;
  row.figure = ms(row.value);
  row.baselineText = ms(row.baseline);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fx", row.ratio);
  row.ratioText = buf;
  row.met = row.ratio <= 20;
  row.seconds = row.value;
  row.note = "medians of " + std::to_string(starts) + " starts and " + std::to_string(execs) + " execs";
}

// ---------------------------------------------------------------------------------------------------
// Idle

struct ProcSample {
  long rssKb = -1;
  long anonKb = -1;
  long long ticks = -1;
};

ProcSample sample(pid_t pid) {
  ProcSample s;
  std::string base = "/proc/" + std::to_string(pid);
  std::string status = readText(base + "/status");
  auto p = status.find("VmRSS:");
  if (p != std::string::npos) s.rssKb = std::atol(status.c_str() + p + 6);
  p = status.find("RssAnon:");
  if (p != std::string::npos) s.anonKb = std::atol(status.c_str() + p + 8);
  std::string stat = readText(base + "/stat");
  auto paren = stat.rfind(')');
  if (paren != std::string::npos) {
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    long long utime = 0, stime = 0;
    for (int f = 3; f <= 15 && in >> field; ++f) {
      if (f == 14) utime = std::atoll(field.c_str());
      if (f == 15) stime = std::atoll(field.c_str());
    }
    s.ticks = utime + stime;
  }
  return s;
}

// The RSS of a process that does nothing but has the service's shared libraries loaded (without
// their own initialisation calls): /bin/sleep with every library the service maps preloaded. The
// share of the service's RSS that is only the pages of the libraries it links.
long librariesOnlyRssKb(pid_t service) {
  std::ifstream maps("/proc/" + std::to_string(service) + "/maps");
  std::vector<std::string> libs;
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    if (path.find(".so") == std::string::npos || path.find("/ld-linux") != std::string::npos) continue;
    if (std::find(libs.begin(), libs.end(), path) == libs.end()) libs.push_back(path);
  }
  std::string preload;
  for (auto& l : libs) preload += (preload.empty() ? "" : ":") + l;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    int nul = ::open("/dev/null", O_RDWR);
    ::dup2(nul, 1);
    ::dup2(nul, 2);
    ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return -1;
  track(pid);
  sleepMs(500);
  long kb = sample(pid).rssKb;
  stopProcess(pid, true);
  return kb;
}

void runIdleRow(Row& row, int seconds) {
  ServiceRun svc;
  if (std::string e = svc.start(); !e.empty()) {
    row.why = e;
    return;
  }
  sleepMs(1000);  // past the start's own work
  ProcSample first = sample(svc.pid());
  auto t0 = Clock::now();
  ProcSample last = first;
  long peak = first.rssKb;
  std::vector<int> grewAt;  // seconds into the row at which the RSS rose
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    ProcSample now = sample(svc.pid());
    if (now.rssKb < 0 || !svc.alive()) {
      row.why = "the service ended while idle";
      return;
    }
    if (now.rssKb > last.rssKb) grewAt.push_back(s);
    last = now;
    peak = std::max(peak, now.rssKb);
  }
  double elapsed = since(t0);
  if (first.rssKb < 0 || first.ticks < 0) {
    row.why = "cannot read /proc of the service";
    return;
  }
  long hz = ::sysconf(_SC_CLK_TCK);
  double cpu = (last.ticks - first.ticks) / static_cast<double>(hz) / elapsed * 100;
  long growth = last.rssKb - first.rssKb;
  row.measured = true;
  row.value = last.rssKb;
  char buf[128];
  std::snprintf(buf, sizeof buf, "RSS %.1f MB, %+ld kB, CPU %.3f %%", last.rssKb / 1024.0, growth, cpu);
  row.figure = buf;
  row.baselineText = "none";
  row.ratioText = "-";
  row.met = last.rssKb <= 6 * 1024 && growth <= 0 && cpu <= 0.01;
  row.seconds = elapsed;
  std::snprintf(buf, sizeof buf, "first %ld kB, peak %ld kB, %lld ticks in %.0f s; anonymous %ld kB", first.rssKb,
                peak, last.ticks - first.ticks, elapsed, last.anonKb);
  row.note = buf;
  if (!grewAt.empty()) {
    row.note += "; RSS rose at second";
    for (int g : grewAt) row.note += " " + std::to_string(g);
  }
  long libs = librariesOnlyRssKb(svc.pid());
  if (libs > 0) {
    std::snprintf(buf, sizeof buf, "; /bin/sleep with the same shared libraries loaded: RSS %.1f MB", libs / 1024.0);
    row.note += buf;
  }
}

// ---------------------------------------------------------------------------------------------------
// Output

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string jsonNumber(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

bool writeJson(const std::string& file, const std::vector<Row>& rows) {
  std::ofstream out(file);
  if (!out) return false;
  char date[64];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S%z", std::localtime(&now));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  out << "{\n  \"context\": {\n";
  out << "    \"date\": " << jsonString(date) << ",\n";
  out << "    \"host_name\": " << jsonString(host) << ",\n";
  out << "    \"executable\": " << jsonString(binDir() + "/bench_paths") << ",\n";
  out << "    \"num_cpus\": " << std::thread::hardware_concurrency() << ",\n";
#ifdef NDEBUG
  out << "    \"library_build_type\": \"release\",\n";
#else
  out << "    \"library_build_type\": \"debug\",\n";
#endif
  out << "    \"store_journal_mode\": " << jsonString(g_facts.settings.journalMode) << ",\n";
  out << "    \"store_synchronous\": " << jsonString(syncName(g_facts.settings.synchronous)) << ",\n";
  out << "    \"store_settings_basis\": " << jsonString(g_facts.settings.basis) << "\n";
  out << "  },\n  \"benchmarks\": [";
  bool firstRow = true;
  for (const Row& r : rows) {
    out << (firstRow ? "\n" : ",\n") << "    {\n";
    firstRow = false;
    out << "      \"name\": " << jsonString(r.id) << ",\n";
    out << "      \"run_name\": " << jsonString(r.id) << ",\n";
    out << "      \"run_type\": \"iteration\",\n      \"repetitions\": 1,\n      \"repetition_index\": 0,\n";
    out << "      \"threads\": " << r.clients << ",\n      \"iterations\": 1,\n";
    out << "      \"real_time\": " << jsonNumber(r.seconds * 1e9) << ",\n";
    out << "      \"cpu_time\": 0,\n      \"time_unit\": \"ns\",\n";
    out << "      \"path\": " << jsonString(r.path) << ",\n";
    out << "      \"goal\": " << jsonString(r.goalText) << ",\n";
    if (!r.measured) {
      out << "      \"error_occurred\": true,\n";
      out << "      \"error_message\": " << jsonString(r.skipped ? "skipped: " + r.why : r.why) << "\n    }";
      continue;
    }
    out << "      \"figure\": " << jsonString(r.figure) << ",\n";
    out << "      \"baseline\": " << jsonString(r.baselineText) << ",\n";
    out << "      \"ratio\": " << jsonString(r.ratioText) << ",\n";
    out << "      \"path_value\": " << jsonNumber(r.value) << ",\n";
    out << "      \"baseline_value\": " << jsonNumber(r.baseline) << ",\n";
    out << "      \"ratio_value\": " << jsonNumber(r.ratio) << ",\n";
    if (r.unit.find("/s") != std::string::npos) out << "      \"items_per_second\": " << jsonNumber(r.value) << ",\n";
    out << "      \"goal_met\": " << (r.met ? "true" : "false") << ",\n";
    out << "      \"note\": " << jsonString(r.note) << "\n    }";
  }
  out << "\n  ]\n}\n";
  return static_cast<bool>(out);
}

void printTable(const std::vector<Row>& rows) {
  struct Line {
    std::string c[6];
  };
  std::vector<Line> lines;
  lines.push_back({{"path", "figure", "baseline", "ratio", "goal", "met"}});
  std::vector<std::string> notes;
  for (const Row& r : rows) {
    Line l;
    l.c[0] = r.path;
    l.c[4] = r.goalText;
    if (r.measured) {
      l.c[1] = r.figure, l.c[2] = r.baselineText, l.c[3] = r.ratioText, l.c[5] = r.met ? "yes" : "no";
      if (!r.note.empty()) notes.push_back(r.path + ": " + r.note);
    } else {
      l.c[1] = r.skipped ? "skipped" : "not measured";
      l.c[5] = "-";
      notes.push_back(r.path + ": " + (r.skipped ? "skipped, " : "not measured: ") + r.why);
    }
    lines.push_back(l);
  }
  std::size_t w[6] = {};
  for (auto& l : lines)
    for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], l.c[i].size());
  auto print = [&](const Line& l) {
    std::string s;
    for (int i = 0; i < 6; ++i) {
      s += l.c[i];
      if (i < 5) s += std::string(w[i] - l.c[i].size() + 2, ' ');
    }
    std::printf("%s\n", s.c_str());
  };
  std::printf("\n");
  print(lines[0]);
  std::size_t total = 0;
  for (auto x : w) total += x + 2;
  std::printf("%s\n", std::string(total - 2, '-').c_str());
  for (std::size_t i = 1; i < lines.size(); ++i) print(lines[i]);
  if (g_facts.known)
    std::printf("\nstore baseline: journal_mode=%s synchronous=%s (%s)\n", g_facts.settings.journalMode.c_str(),
                syncName(g_facts.settings.synchronous), g_facts.settings.basis.c_str());
  for (auto& n : notes) std::printf("  %s\n", n.c_str());
  // The store rows' clients call synchronously: even a server that cost nothing could take no more
  // calls than four raw round trips at a time deliver, which this run's figures bound.
  const Row* call = nullptr;
  for (const Row& r : rows)
    if (r.id == "com_call/clients:1" && r.measured) call = &r;
  for (const Row& r : rows) {
    if (!call || !r.measured || r.id.rfind("_com/clients:4") == std::string::npos) continue;
    double bound = 4 * call->baseline;
    std::printf("  %s: 4 clients at the raw round trip's rate would deliver %s calls/s, %.0f %% of its baseline\n",
                r.path.c_str(), human(bound).c_str(), r.baseline > 0 ? 100 * bound / r.baseline : 0.0);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseOptions(argc, argv);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<Row> rows;
  auto add = [&](const char* id, const char* path, const char* goal, const char* unit, int clients = 1) {
    Row r;
    r.id = id, r.path = path, r.goalText = goal, r.unit = unit, r.clients = clients;
    rows.push_back(r);
  };
  add("com_call/clients:1", "trace call via COM, round trip, 1 client", ">= 50 %", "calls/s");
  add("com_call/clients:8", "trace call via COM, round trip, 8 clients", ">= 40 %", "calls/s", 8);
  add("actions_com/clients:4", "100000 actions, 4 COM clients, until stored", ">= 80 %", "rows/s", 4);
  add("events_com/clients:4", "20000 events, 4 COM clients, until stored", ">= 50 %", "rows/s", 4);
  add("actions_tcp/clients:4", "100000 actions, 4 TCP clients, until stored", ">= 80 %", "rows/s", 4);
  add("start/activation", "start: exec to first answered call", "<= 20x", "");
  add("idle/60s", "idle service after 60 s", "RSS <= 6 MB, no growth, CPU <= 0.01 %", "");

  auto wanted = [&](const Row& r) { return !opt.filter || std::regex_search(r.id, *opt.filter); };
  std::vector<Row> run;
  for (auto& r : rows)
    if (wanted(r)) run.push_back(r);
  auto find = [&](const std::string& prefix) -> Row* {
    for (auto& r : run)
      if (r.id.rfind(prefix, 0) == 0) return &r;
    return nullptr;
  };

  ovl::client::ComInit com;  // the main thread's apartment: the holders of the services live here
  if (FAILED(com.result())) {
    std::fprintf(stderr, "bench_paths: CoInitializeEx failed\n");
    return 1;
  }
  for (const char* need : {"OVLService", "ovlctl"}) {
    if (::access((binDir() + "/" + need).c_str(), X_OK) != 0) {
      for (auto& r : run) r.why = std::string("no ") + need + " beside this program";
      printTable(run);
      if (!opt.out.empty()) writeJson(opt.out, run);
      return 1;
    }
  }
  auto guarded = [](Row* r, const std::function<void()>& f) {
    if (!r) return;
    std::printf("bench_paths: %s ...\n", r->id.c_str());
    try {
      f();
    } catch (const std::exception& e) {
      r->measured = false;
      r->why = std::string("exception: ") + e.what();
    }
  };
  auto started = Clock::now();
  {
    Row* one = find("com_call/clients:1");
    Row* eight = find("com_call/clients:8");
    std::vector<Row*> comRows;
    std::vector<int> clients;
    if (one) comRows.push_back(one), clients.push_back(1);
    if (eight) comRows.push_back(eight), clients.push_back(8);
    if (!comRows.empty()) guarded(comRows[0], [&] { runComRows(opt, comRows, clients); });
  }
  if (Row* r = find("actions_com"))
    guarded(r, [&] { medianOfRounds(*r, 0.8, [](Row& x) { runComStoreRow(x, false); }); });
  if (Row* r = find("events_com"))
    guarded(r, [&] { medianOfRounds(*r, 0.5, [](Row& x) { runComStoreRow(x, true); }); });
  if (Row* r = find("actions_tcp")) guarded(r, [&] { medianOfRounds(*r, 0.8, runTcpRow); });
  if (Row* r = find("start/")) guarded(r, [&] { runStartRow(*r); });
  if (Row* r = find("idle/")) {
    if (opt.skipIdle) {
      r->skipped = true;
      r->why = "--skip-idle";
    } else {
      guarded(r, [&] { runIdleRow(*r, opt.idleSeconds); });
    }
  }
  std::printf("bench_paths: %.0f s\n", since(started));
  printTable(run);
  if (!opt.out.empty() && !writeJson(opt.out, run)) {
    std::fprintf(stderr, "bench_paths: cannot write %s\n", opt.out.c_str());
    return 1;
  }
  return 0;
}
