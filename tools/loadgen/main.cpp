// ovl-loadgen: N simulated machines posting to ovl-statsd, each on a keep-alive connection of its
// own, with messages built and enciphered as the service builds them.
//   ovl-loadgen --url URL[,URL...] --machines N (--messages M | --seconds S) [--rate R]
// The applications and their keys come from the first server's APP and KEY strategies; machine i
// posts to URL i modulo their count. R is messages a second of all machines together; without it
// every machine posts again as soon as its answer came. A progress line goes to stderr each
// second; the last line on stdout is "accepted A refused F messages/s X p50 Y ms p99 Z ms".
// Exit status: 0 done, 1 no server or no application with a key, 2 usage errors.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <utility>  // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/core/winver.h"
#include "upload/OvProtocol.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kActionsPerMessage = 40;
constexpr unsigned kMaxThreads = 4;

constexpr const char* kUsage =
    "Usage: ovl-loadgen --url URL[,URL...] --machines N (--messages M | --seconds S) [--rate R]\n"
    "Simulated machines posting real enciphered messages to ovl-statsd, for sizing a server. Its last line\n"
    "reads: accepted A refused F messages/s X p50 Y ms p99 Z ms.\n"
    "\n"
    "Options:\n"
    "  --url URL[,URL...]  ovl-statsd listeners (http://HOST:PORT); the machines are spread over them\n"
    "  --machines N        simulated machines, each with its device id and its own connection (1 to 100000)\n"
    "  --messages M        stop after M messages in all\n"
    "  --seconds S         stop after S seconds\n"
    "  --rate R            messages a second of all machines together (default: as fast as answered)\n"
    "  -h, --help          print this usage and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "SIGINT or SIGTERM ends the run early: the messages under way are answered, then the last line.\n"
    "\n"
    "Exit status: 0 done; 1 no server or no application with a key; 2 for a bad option.\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "ovl-loadgen: %s\n%s", why.c_str(), kUsage);
  return 2;
}

std::optional<std::int64_t> readNumber(const std::string& text, std::int64_t min, std::int64_t max) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const std::int64_t n = std::stoll(text);
  if (n < min || n > max) return std::nullopt;
  return n;
}

struct Target {
  std::string host, port;
};

std::optional<Target> parseUrl(std::string url) {
  if (url.rfind("http://", 0) != 0) return std::nullopt;
  url = url.substr(7);
  url = url.substr(0, url.find('/'));
  const std::size_t colon = url.rfind(':');
  Target t{url.substr(0, colon), colon == std::string::npos ? "80" : url.substr(colon + 1)};
  if (t.host.empty() || !readNumber(t.port, 1, 65535)) return std::nullopt;
  return t;
}

// One GET on a connection of its own; the body of a 200, else nullopt.
std::optional<std::string> get(const Target& t, const std::string& target) {
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(10));
    stream.connect(tcp::resolver(io).resolve(t.host, t.port));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, t.host);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    if (res.result() != http::status::ok) return std::nullopt;
    return res.body();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The plain strategy document of a type, from a server's reply enciphered with the default key.
std::optional<std::string> strategy(ZEL::OvProtocol& proto, const Target& t, std::int32_t type) {
  const auto reply = get(t, "/v2/server_status" + ZEL::OvProtocol::strategyQuery(type));
  std::string hex, plain;
  if (!reply || !proto.parseGetReply(hex, *reply) || !proto.decryptMsg(hex, plain, "")) return std::nullopt;
  return plain;
}

struct Totals {
  std::atomic<std::int64_t> sent{0}, accepted{0}, refused{0};
};

// Set by SIGINT or SIGTERM: the machines post no more, and the run ends with its last line.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
bool stopRequested() { return g_stop.load(std::memory_order_relaxed); }
extern "C" void onStopSignal(int) { g_stop.store(true, std::memory_order_relaxed); }

struct Run {
  std::vector<Target> targets;
  std::vector<std::string> apps;  // names of the applications that have a key
  std::int64_t machines = 0;
  std::optional<std::int64_t> messages;  // stop after so many posts in all
  Clock::time_point end = Clock::time_point::max();
  std::optional<double> rate;
  std::string appStrategy, keyStrategy;
  Totals totals;
  std::atomic<std::int64_t> issued{0};
};

// A thread's own protocol instance (its lock is then never contended), its machines and their latencies.
class Worker {
 public:
  Worker(Run& run) : m_run(run) {
    m_proto.parseAppStrategy(run.appStrategy);
    m_proto.parseKeyStrategy(run.keyStrategy);
  }
  asio::io_context& io() { return m_io; }
  ZEL::OvProtocol& proto() { return m_proto; }
  std::vector<double>& latencies() { return m_latencies; }
  Run& run() { return m_run; }

 private:
  Run& m_run;
  asio::io_context m_io{1};
  ZEL::OvProtocol m_proto;
  std::vector<double> m_latencies;  // ms, of accepted posts
};

// One simulated machine: its device id, its application, its connection, one post at a time.
class Machine : public std::enable_shared_from_this<Machine> {
 public:
  Machine(Worker& worker, std::int64_t index)
      : m_worker(worker),
        m_run(worker.run()),
        m_target(m_run.targets[static_cast<std::size_t>(index) % m_run.targets.size()]),
        m_stream(worker.io()),
        m_timer(worker.io()),
        m_device("loadgen-" + std::to_string(index)),
        m_app(m_run.apps[static_cast<std::size_t>(index) % m_run.apps.size()]) {
    if (m_run.rate) m_period = std::chrono::duration<double>(static_cast<double>(m_run.machines) / *m_run.rate);
    // Machines at a rate start spread over their period, not all at once.
    m_next = Clock::now() + std::chrono::duration_cast<Clock::duration>(m_period * (static_cast<double>(index) /
                                                                                    static_cast<double>(m_run.machines)));
  }

  void start() { wait(); }

 private:
  void wait() {
    if (stopRequested() || Clock::now() >= m_run.end) return close();
    m_timer.expires_at(std::min(m_next, m_run.end));
    m_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->post();
    });
  }

  void post() {
    if (stopRequested() || Clock::now() >= m_run.end) return close();
    if (m_run.messages && m_run.issued.fetch_add(1) >= *m_run.messages) return close();
    m_next += std::chrono::duration_cast<Clock::duration>(m_period);
    build();
    m_started = Clock::now();
    m_run.totals.sent.fetch_add(1);
    if (!m_connected) return connect();
    send();
  }

  void connect() {
    m_stream.expires_after(std::chrono::seconds(30));
    m_stream.async_connect(resolve(), [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return self->refused();
      self->m_connected = true;
      self->send();
    });
  }

  tcp::resolver::results_type resolve() {
    // Resolved once per machine: the targets are addresses or local names.
    if (m_resolved.empty()) m_resolved = tcp::resolver(m_worker.io()).resolve(m_target.host, m_target.port);
    return m_resolved;
  }

  void send() {
    m_stream.expires_after(std::chrono::seconds(30));
    http::async_write(m_stream, m_req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->refused();
      self->m_res.emplace();
      self->m_res->body_limit(1 << 20);
      http::async_read(self->m_stream, self->m_buffer, *self->m_res, [self](beast::error_code e, std::size_t) {
        if (e) return self->refused();
        self->answered();
      });
    });
  }

  void answered() {
    const auto& res = m_res->get();
    if (res.result_int() / 100 == 2) {
      m_run.totals.accepted.fetch_add(1);
      m_worker.latencies().push_back(std::chrono::duration<double, std::milli>(Clock::now() - m_started).count());
    } else {
      m_run.totals.refused.fetch_add(1);
    }
    if (!res.keep_alive()) drop();
    next();
  }

  void refused() {
    m_run.totals.refused.fetch_add(1);
    drop();
    next();
  }

  void next() {
    if (!m_run.rate) m_next = Clock::now();
    wait();
  }

  void drop() {
    beast::error_code ec;
    m_stream.socket().close(ec);
    m_buffer.clear();
    m_connected = false;
  }

  void close() {
    if (!m_connected) return;
    drop();
  }

  // A message of forty actions of this machine's application, stamped now, in its envelope.
  void build() {
    const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    ZEL::UploadHeader header;
    header.msg_type = ZEL::kMsgActions;
    header.app_name = m_app;
    header.app_version = "1.0.0";
    header.timestamp = now;
    header.device_id = m_device;
    std::vector<ZEL::StoredAction> rows(kActionsPerMessage);
    for (int i = 0; i < kActionsPerMessage; ++i) {
      rows[i].id = i + 1;
      rows[i].key = "MainWindow.Menu.Item" + std::to_string(i);
      rows[i].count = static_cast<std::int32_t>(1 + (m_serial + i) % 7);
      rows[i].data = "serial " + std::to_string(m_serial);
      rows[i].timestamp = now;
    }
    ++m_serial;
    ZEL::OvProtocol& proto = m_worker.proto();
    m_req = {http::verb::post, "/v2/do", 11};
    m_req.set(http::field::host, m_target.host);
    m_req.set(http::field::content_type, "application/json");
    m_req.keep_alive(true);
    m_req.body() = proto.wrap(proto.buildActionMessage(header, rows), m_app);
    m_req.prepare_payload();
  }

  Worker& m_worker;
  Run& m_run;
  const Target& m_target;
  beast::tcp_stream m_stream;
  asio::steady_timer m_timer;
  tcp::resolver::results_type m_resolved;
  std::string m_device, m_app;
  std::chrono::duration<double> m_period{0};
  Clock::time_point m_next, m_started;
  bool m_connected = false;
  std::int64_t m_serial = 0;
  http::request<http::string_body> m_req;
  beast::flat_buffer m_buffer;
  std::optional<http::response_parser<http::string_body>> m_res;
};

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  std::optional<std::int64_t> seconds;
  std::string urls;
  // Help and version are answered before anything else is looked at, whatever stands beside them.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (a == "--version") return printProgramVersion("ovl-loadgen");
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (i + 1 >= argc) return usage("missing the value of " + a);
    ++i;
    if (a == "--url") {
      urls = v;
    } else if (a == "--machines") {
      const auto n = readNumber(v, 1, 100000);
      if (!n) return usage("--machines needs 1 to 100000");
      run.machines = *n;
    } else if (a == "--messages") {
      run.messages = readNumber(v, 1, std::int64_t{1} << 40);
      if (!run.messages) return usage("--messages needs a number from 1 up");
    } else if (a == "--seconds") {
      seconds = readNumber(v, 1, 86400);
      if (!seconds) return usage("--seconds needs 1 to 86400");
    } else if (a == "--rate") {
      const auto r = readNumber(v, 1, 10000000);
      if (!r) return usage("--rate needs 1 to 10000000 messages a second");
      run.rate = static_cast<double>(*r);
    } else {
      return usage("unknown argument '" + a + "'");
    }
  }
  if (urls.empty() || !run.machines) return usage("--url and --machines are needed");
  if (run.messages.has_value() == seconds.has_value()) return usage("give either --messages or --seconds");
  for (std::size_t pos = 0; pos <= urls.size();) {
    const std::size_t comma = std::min(urls.find(',', pos), urls.size());
    const auto t = parseUrl(urls.substr(pos, comma - pos));
    if (!t) return usage("not an http://HOST:PORT URL: " + urls.substr(pos, comma - pos));
    run.targets.push_back(*t);
    pos = comma + 1;
  }

  {
    ZEL::OvProtocol proto;
    const auto apps = strategy(proto, run.targets[0], ZEL::kMsgAppStrategy);
    const auto keys = strategy(proto, run.targets[0], ZEL::kMsgKeyStrategy);
    if (!apps || !keys || !proto.parseAppStrategy(*apps) || !proto.parseKeyStrategy(*keys)) {
      std::fprintf(stderr, "ovl-loadgen: no strategies from http://%s:%s\n", run.targets[0].host.c_str(),
                   run.targets[0].port.c_str());
      return 1;
    }
    for (const auto& app : proto.appList())
      if (proto.keyOf(app.appId)) run.apps.push_back(app.appName);
    if (run.apps.empty()) {
      std::fprintf(stderr, "ovl-loadgen: the server names no application with a key\n");
      return 1;
    }
    run.appStrategy = *apps;
    run.keyStrategy = *keys;
  }

  const unsigned threads = static_cast<unsigned>(
      std::min<std::int64_t>(run.machines, std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads)));
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned t = 0; t < threads; ++t) workers.push_back(std::make_unique<Worker>(run));
  struct sigaction stop {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &stop, nullptr);
  const Clock::time_point begin = Clock::now();
  if (seconds) run.end = begin + std::chrono::seconds(*seconds);
  for (std::int64_t m = 0; m < run.machines; ++m)
    std::make_shared<Machine>(*workers[static_cast<std::size_t>(m) % threads], m)->start();

  std::atomic<bool> done{false};
  std::thread progress([&] {
    std::int64_t last = 0;
    Clock::time_point lastAt = begin;
    while (!done.load()) {
      for (int i = 0; i < 10 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (done.load()) break;
      const std::int64_t accepted = run.totals.accepted.load();
      const Clock::time_point now = Clock::now();
      std::fprintf(stderr, "ovl-loadgen: %.0f s: sent %lld accepted %lld refused %lld, %.0f messages/s\n",
                   std::chrono::duration<double>(now - begin).count(), static_cast<long long>(run.totals.sent.load()),
                   static_cast<long long>(accepted), static_cast<long long>(run.totals.refused.load()),
                   static_cast<double>(accepted - last) / std::chrono::duration<double>(now - lastAt).count());
      last = accepted;
      lastAt = now;
    }
  });
  std::vector<std::thread> running;
  for (auto& w : workers) running.emplace_back([&w] { w->io().run(); });
  for (auto& t : running) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  done = true;
  progress.join();

  std::vector<double> latencies;
  for (auto& w : workers) latencies.insert(latencies.end(), w->latencies().begin(), w->latencies().end());
  std::sort(latencies.begin(), latencies.end());
  const std::int64_t accepted = run.totals.accepted.load();
  std::printf("accepted %lld refused %lld messages/s %.1f p50 %.2f ms p99 %.2f ms\n", static_cast<long long>(accepted),
              static_cast<long long>(run.totals.refused.load()),
              elapsed > 0 ? static_cast<double>(accepted) / elapsed : 0.0, percentile(latencies, 0.50),
              percentile(latencies, 0.99));
  return 0;
}
