// ovl-statsd: the statistics server that the service uploads to and fetches its strategies from.
//   ovl-statsd [--listen HOST:PORT] [--port-file FILE] [--page HOST:PORT] [--page-port-file FILE]
//              [--config FILE] [--db FILE] [--admin] [--exit-with-parent]
// PORT 0 picks a free port; the port files then receive them. SIGINT or SIGTERM ends it.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>  // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>

#include "peers/statsd/Config.h"
#include "peers/statsd/Page.h"
#include "peers/statsd/Server.h"
#include "peers/statsd/Store.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Reads the options, opens the SQLite store, then runs the statistics server and the web page on
// one io_context until a signal ends the loop. Both listeners share the one store, which is opened
// before them and outlives them. The port files are written from the constructed listeners, since
// with port 0 the number is not known earlier. Bad arguments or a bad configuration exit with 2, a
// failure of the store, a listener or a port file with 1.
constexpr const char* kUsage =
    "usage: ovl-statsd [--listen HOST:PORT] [--port-file FILE] [--page HOST:PORT] [--page-port-file FILE]\n"
    "                  [--config FILE] [--db FILE] [--admin] [--exit-with-parent]\n"
    "  --listen HOST:PORT  where to listen (default 127.0.0.1:0; port 0 picks a free port)\n"
    "  --port-file FILE    receives the port once the server listens\n"
    "  --page HOST:PORT    where the web page of what was received is served (default 127.0.0.1:0)\n"
    "  --page-port-file FILE  receives the page's port\n"
    "  --config FILE       applications, POST strategy and time offset (JSON)\n"
    "  --db FILE           the SQLite file of what was received (default ./ovl-statsd.db)\n"
    "  --admin             serve /_admin/messages, /_admin/config and /_admin/faults\n"
    "  --exit-with-parent  end when the process that started it ends\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "ovl-statsd: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Splits at the last colon, so an IPv6 address keeps its own: "::1:8080" gives ::1 and port 8080.
// The address has to be numeric, as make_address resolves no names. out keeps its value on
// failure, which leaves the caller's default in place.
bool parseListen(const std::string& text, tcp::endpoint& out) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size() || colon + 6 < text.size()) return false;
  const std::string port = text.substr(colon + 1);
  // The digit test has to come first: std::stoul throws on letters and would accept a sign or
  // leading blanks.
  if (port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) return false;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) return false;
  out = tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port)));
  return true;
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

// Written beside the final name and renamed, so a reader never sees half a number.
bool writePortFile(const std::string& path, unsigned short port) {
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream, and so flushes the number, before the rename gives the
    // file its final name.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!(f << port << "\n")) return false;
  }
  std::error_code ec;
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces an older port file in one step.
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  tcp::endpoint listen(asio::ip::address_v4::loopback(), 0);
  tcp::endpoint pageListen(asio::ip::address_v4::loopback(), 0);
  std::string pagePortFile;
  std::string portFile, configFile, dbFile = "ovl-statsd.db";
  bool admin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the current option and advances i, so the loop does not read it
    // again as an option. False when the option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen") {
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
    } else if (a == "--admin") {
      admin = true;
    } else if (a == "--exit-with-parent") {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The death signal covers a parent that ends after the prctl call. One that ended before it
      // may already have left this process to pid 1, which is looked for here.
      if (::getppid() == 1) return 0;
    } else {
      return usage("unknown argument '" + a + "'");
    }
  }

  statsd::Config config;
  if (!configFile.empty()) {
    std::string text, error;
    if (!readText(configFile, text)) return usage("cannot read " + configFile);
    if (!statsd::parseConfig(text, config, error)) return usage(configFile + ": " + error);
  }
  statsd::Store store;
  std::string error;
  if (!store.open(dbFile, error)) {
    std::fprintf(stderr, "ovl-statsd: cannot open %s: %s\n", dbFile.c_str(), error.c_str());
    return 1;
  }

  try {
    // The hint 1 tells Asio to expect one thread in the loop. Running io on a second thread could
    // let handlers of the server and the page overlap on the shared store.
    asio::io_context io(1);
    statsd::Server server(io, listen, store, std::move(config), admin);
    statsd::PageServer page(io, pageListen, store);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      // An error means that the wait was cancelled, not that a signal came, so nothing is stopped.
      if (ec) return;
      server.stop();
      page.stop();
      io.stop();
    });
    // The page's file first: a reader that waits for the main port file finds both.
    if (!pagePortFile.empty() && !writePortFile(pagePortFile, page.port())) {
      std::fprintf(stderr, "ovl-statsd: cannot write %s\n", pagePortFile.c_str());
      return 1;
    }
    if (!portFile.empty() && !writePortFile(portFile, server.port())) {
      std::fprintf(stderr, "ovl-statsd: cannot write %s\n", portFile.c_str());
      return 1;
    }
    // The port comes from the server, because listen still holds 0 when a free port was asked for.
    std::printf("ovl-statsd: listening on %s:%u%s, storing in %s\n", listen.address().to_string().c_str(),
                server.port(), admin ? " (admin on)" : "", dbFile.c_str());
    std::printf("ovl-statsd: page on http://%s:%u/\n", pageListen.address().to_string().c_str(), page.port());
    // Output to a pipe is block-buffered, so without the flush a parent process would not see
    // these lines while the loop runs.
    std::fflush(stdout);
    // Each request is stored before it is answered, so stopping loses nothing that was answered.
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovl-statsd: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "ovl-statsd: stopped\n");
  return 0;
}
