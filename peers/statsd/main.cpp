// ovl-statsd: the statistics server that the service uploads to and fetches its strategies from.
//   ovl-statsd [--listen HOST:PORT] [--port-file FILE] [--page HOST:PORT] [--page-port-file FILE]
//              [--config FILE] [--db FILE | --store URL] [--admin] [--token-file FILE] [--public-page] [bounds]
//              [--threads N] [--exit-with-parent]
// PORT 0 picks a free port; the port files then receive them. SIGINT or SIGTERM ends it.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>
#include <utility>  // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>

#include "peers/statsd/Committer.h"
#include "peers/statsd/Config.h"
#include "peers/statsd/Files.h"
#include "peers/statsd/Numbers.h"
#include "peers/statsd/Page.h"
#include "peers/statsd/RateLog.h"
#include "peers/statsd/Server.h"
#include "peers/statsd/Store.h"
#include "peers/statsd/Token.h"
#include "platform/core/winver.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr const char* kUsage =
    "Usage: ovl-statsd [--listen HOST:PORT] [--port-file FILE] [--page HOST:PORT] [--page-port-file FILE]\n"
    "                  [--config FILE] [--db FILE | --store URL] [--admin] [--token-file FILE] [--public-page]\n"
    "                  [--max-body BYTES] [--keep-rows N] [--keep-bytes BYTES] [--max-connections N]\n"
    "                  [--max-connections-per-peer N] [--root-reserve N] [--idle-seconds N] [--keep-days N]\n"
    "                  [--threads N] [--exit-with-parent]\n"
    "The statistics server that OVLService uploads to and fetches its strategies from, with a web page of\n"
    "what it received. SIGINT or SIGTERM ends it.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT  where to listen (default 127.0.0.1:0; port 0 picks a free port)\n"
    "  --port-file FILE    receives the port once the server listens\n"
    "  --page HOST:PORT    where the web page of what was received is served (default 127.0.0.1:0)\n"
    "  --page-port-file FILE\n"
    "                      receives the page's port\n"
    "  --config FILE       applications, POST strategy and time offset (JSON), saved in the store at start;\n"
    "                      without it the store's configuration (the last saved) is served\n"
    "  --db FILE           the SQLite file of what was received (default ./ovl-statsd.db)\n"
    "  --store URL         keep it on PostgreSQL instead (postgresql://USER@HOST:PORT/DATABASE), which\n"
    "                      several ovl-statsd may share\n"
    "  --admin             serve /_admin/messages, /_admin/config and /_admin/faults to requests with the token\n"
    "  --token-file FILE   receives the admin token, new at every start (default: the --db file with .token)\n"
    "  --public-page       the page shows message texts and machine descriptions to every request\n"
    "  --max-body BYTES    the largest request body taken (default 1048576)\n"
    "  --keep-rows N       requests and messages kept, the oldest deleted past it (default 100000)\n"
    "  --keep-bytes BYTES  bytes of message texts kept, the oldest deleted past it (default 268435456)\n"
    "  --keep-days N       what was received more than N days ago is deleted, in the background (default: kept)\n"
    "  --max-connections N\n"
    "                      connections open at once (default 16384)\n"
    "  --max-connections-per-peer N\n"
    "                      of them, what one local user or remote address may hold (default 64)\n"
    "  --root-reserve N    of them, what the other peers leave free for root's (default a quarter)\n"
    "  --idle-seconds N    a connection is closed when a request or its answer takes longer (default 60)\n"
    "  --threads N         threads that serve the connections (default: one a core, at most 16)\n"
    "  --exit-with-parent  end when the process that started it ends\n"
    "  -h, --help          print this usage and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "The folders of the files it writes must be root's or this user's, and not writable by others.\n"
    "\n"
    "Exit status: 0 when stopped by a signal; 1 when it cannot open its database, write its files or\n"
    "listen; 2 for a bad option or a file it may not use.\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "ovl-statsd: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// A file it may not use: said, and the exit status of a usage error.
int refuse(const std::string& why) {
  std::fprintf(stderr, "ovl-statsd: %s\n", why.c_str());
  return 2;
}

bool parseListen(const std::string& text, tcp::endpoint& out) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const auto port = statsd::readInteger(text.substr(colon + 1), 0, 65535);
  if (!port) return false;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) return false;
  out = tcp::endpoint(address, static_cast<unsigned short>(*port));
  return true;
}

// A connection URL fit for a log: its password, if it has one, left out.
std::string withoutPassword(const std::string& url) {
  const std::size_t scheme = url.find("://"), at = url.find('@');
  if (scheme == std::string::npos || at == std::string::npos) return url;
  const std::size_t colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + ":***" + url.substr(at);
}

// An empty file counts as read and gives an empty text; false means that the file could not be
// opened.
bool readText(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Asked anywhere, they are answered before any file is opened or port listened on.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[i], "--version") == 0) return printProgramVersion("ovl-statsd");
  }
  tcp::endpoint listen(asio::ip::address_v4::loopback(), 0);
  tcp::endpoint pageListen(asio::ip::address_v4::loopback(), 0);
  std::string pagePortFile, tokenFile;
  std::string portFile, configFile, dbFile = "ovl-statsd.db", storeUrl;
  bool admin = false, publicPage = false;
  statsd::Limits limits;
  statsd::StoreBounds bounds;
  statsd::CommitLimits commitLimits;
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    // A number option's value, from min to max.
    auto number = [&](auto& out, std::int64_t min, std::int64_t max) {
      std::string text;
      if (!value(text)) return false;
      const auto n = statsd::readInteger(text, min, max);
      if (n) out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
      return n.has_value();
    };
    std::string v;
    if (a == "--listen") {
      if (!value(v) || !parseListen(v, listen)) return usage("--listen needs HOST:PORT");
    } else if (a == "--port-file") {
      if (!value(portFile)) return usage("--port-file needs a file");
    } else if (a == "--page") {
      if (!value(v) || !parseListen(v, pageListen)) return usage("--page needs HOST:PORT");
    } else if (a == "--page-port-file") {
      if (!value(pagePortFile)) return usage("--page-port-file needs a file");
    } else if (a == "--config") {
      if (!value(configFile)) return usage("--config needs a file");
    } else if (a == "--db") {
      if (!value(dbFile)) return usage("--db needs a file");
    } else if (a == "--store") {
      if (!value(storeUrl) || !statsd::Store::isPostgres(storeUrl)) return usage("--store needs a postgresql:// URL");
    } else if (a == "--admin") {
      admin = true;
    } else if (a == "--token-file") {
      if (!value(tokenFile)) return usage("--token-file needs a file");
    } else if (a == "--public-page") {
      publicPage = true;
    } else if (a == "--max-body") {
      if (!number(limits.maxBody, 1024, std::int64_t{1} << 30)) return usage("--max-body needs 1024 to 1073741824 bytes");
    } else if (a == "--keep-rows") {
      if (!number(bounds.rows, 10, std::int64_t{1} << 40)) return usage("--keep-rows needs a number from 10 up");
    } else if (a == "--keep-bytes") {
      if (!number(bounds.bytes, 1 << 20, std::int64_t{1} << 50)) return usage("--keep-bytes needs 1048576 bytes or more");
    } else if (a == "--max-connections") {
      if (!number(limits.maxConnections, 1, 100000)) return usage("--max-connections needs 1 to 100000");
    } else if (a == "--max-connections-per-peer") {
      if (!number(limits.maxPerPeer, 1, 100000)) return usage("--max-connections-per-peer needs 1 to 100000");
    } else if (a == "--root-reserve") {
      std::size_t reserve = 0;
      if (!number(reserve, 0, 99999)) return usage("--root-reserve needs 0 to 99999");
      limits.rootReserve = reserve;
    } else if (a == "--idle-seconds") {
      std::int64_t seconds = 0;
      if (!number(seconds, 1, 86400)) return usage("--idle-seconds needs 1 to 86400");
      limits.idle = std::chrono::seconds(seconds);
    } else if (a == "--keep-days") {
      std::int64_t days = 0;
      if (!number(days, 1, 36500)) return usage("--keep-days needs 1 to 36500");
      commitLimits.keep = std::chrono::seconds(days * 86400);
    } else if (a == "--threads") {
      if (!number(threads, 1, 256)) return usage("--threads needs 1 to 256");
    } else if (a == "--exit-with-parent") {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() == 1) return 0;
    } else {
      return usage("unknown argument '" + a + "'");
    }
  }
  // A bare message is kept twice (as posted and as its message): the newest must fit the bound.
  if (static_cast<std::uint64_t>(bounds.bytes) < 2 * limits.maxBody)
    return usage("--keep-bytes must be at least twice --max-body");
  if (limits.rootReserve && *limits.rootReserve >= limits.maxConnections)
    return usage("--root-reserve must be less than --max-connections");

  statsd::Config config;
  std::string error, configText;
  if (!configFile.empty()) {
    if (!readText(configFile, configText)) return usage("cannot read " + configFile);
    if (!statsd::parseConfig(configText, config, error) || !statsd::strategiesFit(config, error))
      return usage(configFile + ": " + error);
  }
  // Every connection is a descriptor: the bound of open files is raised to what is allowed, and
  // the bound of connections kept below it.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    const std::size_t spare = 64 + statsd::PageServer::defaultLimits().maxConnections;
    if (files.rlim_cur != RLIM_INFINITY && limits.maxConnections + spare > files.rlim_cur) {
      const std::size_t fit = files.rlim_cur > spare + 1 ? static_cast<std::size_t>(files.rlim_cur) - spare : 1;
      std::fprintf(stderr, "ovl-statsd: %llu open files allowed: at most %zu connections, not %zu\n",
                   static_cast<unsigned long long>(files.rlim_cur), fit, limits.maxConnections);
      limits.maxConnections = fit;
      if (limits.rootReserve && *limits.rootReserve >= fit) limits.rootReserve = fit - 1;
    }
  }

  // Every file it writes, by the real path of a folder no one else can change.
  if (tokenFile.empty()) tokenFile = dbFile + ".token";
  const bool postgres = statsd::Store::isPostgres(storeUrl);
  for (std::string* file : {&dbFile, &tokenFile, &portFile, &pagePortFile}) {
    if (file->empty() || (postgres && file == &dbFile)) continue;
    *file = statsd::trustedPath(*file, error);
    if (file->empty()) return refuse(error);
  }
  if (!postgres) {
    // SQLite gives the files beside the database the database's mode; older ones get it here.
    const std::vector<std::string> beside = {dbFile + "-wal", dbFile + "-shm", dbFile + "-journal"};
    for (const std::string& file : beside)
      if (!statsd::ownFileOrNone(file, error)) return refuse(error);
    if (!statsd::makePrivate(dbFile, error)) return refuse(error);
    for (const std::string& file : beside)
      if (::access(file.c_str(), F_OK) == 0 && !statsd::makePrivate(file, error)) return refuse(error);
  }
  const std::string storeName = postgres ? withoutPassword(storeUrl) : dbFile;
  const std::unique_ptr<statsd::Store> opened = statsd::Store::open(postgres ? storeUrl : dbFile, bounds, error);
  if (!opened) {
    std::fprintf(stderr, "ovl-statsd: cannot open %s: %s\n", storeName.c_str(), error.c_str());
    return 1;
  }
  statsd::Store& store = *opened;
  const std::string token = statsd::newToken();
  if (token.empty()) {
    std::fprintf(stderr, "ovl-statsd: no random source for the admin token: %s\n", std::strerror(errno));
    return 1;
  }
  if (!statsd::writePrivateFile(tokenFile, token + "\n", error)) {
    std::fprintf(stderr, "ovl-statsd: %s\n", error.c_str());
    return 1;
  }

  if (!configFile.empty()) {
    std::int64_t version = 0;
    if (!store.saveConfig(configText, version)) {
      std::fprintf(stderr, "ovl-statsd: cannot save the configuration of %s: %s\n", configFile.c_str(),
                   store.lastError().c_str());
      return 1;
    }
  }

  statsd::RateLog log;
  statsd::Metrics metrics;
  // Written to until the I/O threads have stopped; what it holds then is committed before it goes.
  statsd::Committer committer(store, commitLimits, &metrics);
  std::vector<std::thread> running;
  asio::io_context io(static_cast<int>(threads));
  try {
    statsd::Server server(io, listen, store, committer, admin, token, log, metrics, limits);
    statsd::PageServer page(io, pageListen, store, token, publicPage, log, metrics);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      server.stop();
      page.stop();
      io.stop();
    });
    // The sums of lines held back are written once their minute is over.
    asio::steady_timer tick(io);
    std::function<void()> flushLater = [&] {
      tick.expires_after(std::chrono::seconds(5));
      tick.async_wait([&](const boost::system::error_code& ec) {
        if (ec) return;
        log.flush();
        flushLater();
      });
    };
    flushLater();
    // The page's file first: a reader that waits for the main port file finds both.
    for (const auto& [file, port] : {std::pair{pagePortFile, page.port()}, std::pair{portFile, server.port()}}) {
      if (!file.empty() && !statsd::writePrivateFile(file, std::to_string(port) + "\n", error)) {
        std::fprintf(stderr, "ovl-statsd: %s\n", error.c_str());
        return 1;
      }
    }
    std::printf("ovl-statsd: listening on %s:%u%s, storing in %s\n", listen.address().to_string().c_str(),
                server.port(), admin ? " (admin on)" : "", storeName.c_str());
    std::printf("ovl-statsd: page on http://%s:%u/%s\n", pageListen.address().to_string().c_str(), page.port(),
                publicPage ? " (public)" : "");
    std::printf("ovl-statsd: admin token in %s\n", tokenFile.c_str());
    std::fflush(stdout);
    // Each request is stored before it is answered, so stopping loses nothing that was answered.
    for (unsigned t = 1; t < threads; ++t) running.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : running) t.join();
    committer.stop();
  } catch (const std::exception& e) {
    io.stop();
    for (auto& t : running)
      if (t.joinable()) t.join();
    committer.stop();
    log.flush(statsd::RateLog::Clock::now(), true);
    std::fprintf(stderr, "ovl-statsd: %s\n", e.what());
    return 1;
  }
  log.flush(statsd::RateLog::Clock::now(), true);
  std::fprintf(stderr, "ovl-statsd: stored %llu requests in %llu transactions\n",
               static_cast<unsigned long long>(committer.written()),
               static_cast<unsigned long long>(committer.transactions()));
  std::fprintf(stderr, "ovl-statsd: stopped\n");
  return 0;
}
