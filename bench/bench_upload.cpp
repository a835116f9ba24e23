// An upload pass of 100000 stored actions (OvScheduler::UploadAll: batches of 40, one request at a
// time, each accepted message marked at once and its rows deleted every few messages) against what a
// plain program does with the same bodies, in the same run: a raw libcurl loop that POSTs them over
// one kept-alive connection to the same server. The goal is set against that loop. For what the
// deletes cost, the same loop is also run deleting each accepted message's rows from a copy of the
// database with a transaction of its own, synced as the service syncs its commits (write-ahead log,
// synchronous=FULL). Rows per second of each and the ratio. Two servers:
//
//   statsd  a running ovl-statsd, which stores every message (goal: the pass reaches >= 70 % of the loop)
//   sink    a trivial HTTP server written here that reads each request and answers 200, so that the
//           figure is the client's own cost (goal: >= 50 %)
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_root.h"
#include "platform/registry/registry.h"
#include "store/OvDatabase.h"
#include "store/OvDatabase_test.h"
#include "sysinfo/Regkey.h"
#include "upload/OvScheduler.h"

namespace {

constexpr int kRows = 100000;
constexpr double kStatsdGoal = 0.70;
constexpr double kSinkGoal = 0.50;
const char* const kKey = "B0123456789abcde";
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

// The least an HTTP/1.1 server can do: read each request (headers, then Content-Length bytes of
// body) and answer 200 with no body, on every kept-alive connection, a thread per connection, on
// a free loopback port. Stops, and closes every connection, when destroyed.
class TrivialSink {
 public:
  explicit TrivialSink(const std::string& /*root*/) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TrivialSink() {
    stopping_ = true;
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> g(lock_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : servers_) t.join();
    for (int fd : conns_) ::close(fd);
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  long requests() const { return requests_.load(); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> g(lock_);
      conns_.push_back(fd);
      servers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  void serve(int fd) {
    static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string buf;
    std::vector<char> chunk(1 << 16);
    auto fill = [&] {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) return false;
      buf.append(chunk.data(), static_cast<std::size_t>(n));
      return true;
    };
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return;
      const std::string head = lower(buf.substr(0, end));
      std::size_t length = 0;
      const std::size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      if (head.find("\r\nexpect: 100-continue") != std::string::npos &&
          ::send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL) < 0)
        return;
      const std::size_t whole = end + 4 + length;
      while (buf.size() < whole)
        if (!fill()) return;
      buf.erase(0, whole);
      if (::send(fd, kOk, sizeof kOk - 1, MSG_NOSIGNAL) < 0) return;
      requests_.fetch_add(1);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long> requests_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> conns_;
  std::vector<std::thread> servers_;
};

// Claims the whole chunk as consumed, since libcurl takes a different count for a write error;
// without a callback the replies would land on standard output.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct Figures {
  double pass = 0, raw = 0;  // rows per second
  double postOnly = 0;       // the raw loop without its deletes
  double goal = 0;
};
Figures g_statsd, g_sink;

// One message of the baseline: its body and the id of its last row.
struct RawMessage {
  std::string body;
  std::int64_t lastId = 0;
};

// The baseline's own database: a copy of the pass's, taken before the pass, opened as a plain
// program would open it, with the one delete it runs after every accepted message.
class PlainStore {
 public:
  PlainStore(const std::string& from, const std::string& to, const std::string& table) {
    sqlite3* src = nullptr;
    sqlite3_stmt* copy = nullptr;
    bool copied = sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                  sqlite3_prepare_v2(src, "vacuum into ?", -1, &copy, nullptr) == SQLITE_OK &&
                  sqlite3_bind_text(copy, 1, to.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                  sqlite3_step(copy) == SQLITE_DONE;
    sqlite3_finalize(copy);
    sqlite3_close(src);
    if (!copied || sqlite3_open(to.c_str(), &db_) != SQLITE_OK) return;
    const std::string del = "delete from " + quoted(table) + " where id <= ?";
    if (sqlite3_exec(db_, "pragma journal_mode=wal; pragma synchronous=full", nullptr, nullptr, nullptr) == SQLITE_OK)
      sqlite3_prepare_v2(db_, del.c_str(), -1, &delete_, nullptr);
  }
  ~PlainStore() {
    sqlite3_finalize(delete_);
    sqlite3_close(db_);
  }
  bool ok() const { return delete_ != nullptr; }
  bool deleteUpTo(std::int64_t lastId) {
    sqlite3_bind_int64(delete_, 1, lastId);
    const bool done = sqlite3_step(delete_) == SQLITE_DONE;
    sqlite3_reset(delete_);
    return done;
  }
  int count(const std::string& table) {
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db_, ("select count(*) from \"" + table + "\"").c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }

 private:
  static std::string quoted(const std::string& table) {
    std::string out = "\"";
    for (char c : table) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + '"';
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
};

// The raw loop: the bodies over one kept-alive connection, each accepted one's rows then deleted from
// store when there is one; seconds, or a negative value when a request or a delete failed.
double rawLoop(const std::string& url, const std::vector<RawMessage>& messages, PlainStore* store) {
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain");
  headers = curl_slist_append(headers, "Connection: Keep-Alive");
  const std::string endpoint = url + "/v2/do";
  curl_easy_setopt(c, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  double seconds = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (const RawMessage& m : messages) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, m.body.data());
    long status = 0;
    if (curl_easy_perform(c) != CURLE_OK || curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 200 || (store && !store->deleteUpTo(m.lastId))) {
      seconds = -1;
      break;
    }
  }
  if (seconds == 0) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return seconds;
}

// One run against the server at url: the same 100000 rows, first as the bodies the pass will send
// (built by the protocol the scheduler uses), posted by the raw loop, without deletes and then with
// them on a copy of the database taken before; then the pass itself.
// fetchStrategies: the strategies come from the server; otherwise they are applied here, as the
// trivial sink has none.
void measure(benchmark::State& state, const std::string& root, const std::string& url, bool fetchStrategies,
             Figures& out) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
  if (key) RegCloseKey(key);
  ZEL::SchedulerSettings settings;
  settings.server = ZEL::ServerSetting{url, 0};
  ZEL::OvScheduler scheduler(settings);
  ZEL::OvDatabase& db = scheduler.database();
  const std::string app = "QmVuY2gxLjAA";
  db.InsertAppInfo({app, "Bench", "1.0"});
  db.CreateActionTable(app);
  db.Begin();
  for (int i = 0; i < kRows; ++i)
    db.InsertAction({5, app, "MainWindow.Toolbar.Export", 1, "format=pdf;pages=" + std::to_string(i) + ";size=A4"});
  db.Commit();
  if (fetchStrategies) {
    if (!scheduler.GetStrategy() || scheduler.protocol().keysEmpty()) {
      state.SkipWithError("no strategies from ovl-statsd");
      return;
    }
  } else {
    scheduler.applyStrategy(R"({"msg_type": 100, "products": [{"id": 30, "name": "Bench", "start": 1}]})");
    scheduler.applyStrategy(std::string(R"({"msg_type": 101, "keys": [{"id": 30, "value": ")") + kKey + "\"}]}");
  }

  std::vector<RawMessage> messages;
  std::vector<ZEL::StoredAction> rows;
  ZEL::OvProtocol& p = scheduler.protocol();
  for (std::int64_t cursor = 0; db.ReadActions(app, cursor, 40, rows) && !rows.empty(); cursor = rows.back().id)
    messages.push_back({p.wrap(p.buildActionMessage({ZEL::kMsgActions, "Bench", "1.0", std::to_string(db.Now()),
                                                      db.EnsureDeviceId()},
                                                     rows),
                               "Bench"),
                        rows.back().id});

  const std::string table = db.ActionTableName(app);
  PlainStore store(db.Path(), root + "/baseline.db", table);
  if (!store.ok()) {
    state.SkipWithError("no copy of the database for the baseline");
    return;
  }
  const double postOnly = rawLoop(url, messages, nullptr);
  const double raw = rawLoop(url, messages, &store);
  if (raw < 0 || postOnly < 0) {
    state.SkipWithError("raw POST or delete failed");
    return;
  }
  if (store.count(table) != 0) {
    state.SkipWithError("the baseline left rows behind");
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  scheduler.UploadAll();
  const double pass = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int left = -1;
  db.CountActions(app, left);
  if (left != 0) state.SkipWithError("the pass left rows behind");

  out.pass = kRows / pass;
  out.raw = kRows / raw;
  out.postOnly = kRows / postOnly;
  state.SetIterationTime(pass);
  state.counters["pass_rows_per_s"] = out.pass;
  state.counters["raw_rows_per_s"] = out.raw;
  state.counters["posts_only_rows_per_s"] = out.postOnly;
  state.counters["ratio"] = out.pass / out.postOnly;
  state.counters["goal"] = out.goal;
  state.counters["goal_met"] = out.pass / out.postOnly >= out.goal ? 1 : 0;
}

// One run against a server of the given kind, started in a fresh root.
template <class Server>
void against(benchmark::State& state, bool fetchStrategies, double goal, Figures& out) {
  for (auto _ : state) {
    ovlbench::BenchRoot root;
    Server server(root.path());
    if (!root.ok() || !server.ok()) {
      state.SkipWithError("no root or no server");
      return;
    }
    out.goal = goal;
    // The database of this root, not the one an earlier row opened in its own.
    ZEL::resetOvDatabaseForTest();
    measure(state, root.path(), server.url(), fetchStrategies, out);
    ZEL::resetOvDatabaseForTest();
  }
}

void BM_UploadPassAgainstRawLoop(benchmark::State& state) { against<Statsd>(state, true, kStatsdGoal, g_statsd); }
BENCHMARK(BM_UploadPassAgainstRawLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UploadPassToTrivialSink(benchmark::State& state) { against<TrivialSink>(state, false, kSinkGoal, g_sink); }
BENCHMARK(BM_UploadPassToTrivialSink)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void printFigures(const char* server, const Figures& f) {
  if (f.postOnly <= 0) return;
  const double ratio = f.pass / f.postOnly;
  std::printf("upload pass of %d actions to %s: %.0f rows/s; raw libcurl loop: %.0f rows/s (%.0f rows/s with a synced "
              "delete after each post); ratio %.0f %% (goal >= %.0f %%): %s\n",
              kRows, server, f.pass, f.postOnly, f.raw, 100 * ratio, 100 * f.goal, ratio >= f.goal ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  printFigures("ovl-statsd", g_statsd);
  printFigures("a trivial sink", g_sink);
  curl_global_cleanup();
  return 0;
}
