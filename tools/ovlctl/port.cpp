// ovlctl port: the loopback log port of the running service, for scripts that report over it. The
// port is printed only when root listens there: the service runs as root, and a value that outlived
// it may name a port someone else has taken since.
#include <cstdio>
#include <string>
#include <utility>  // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>

#include "sysinfo/Regkey.h"
#include "tools/ovlctl/commands.h"
#include "tools/ovlctl/help.h"
#include "tools/ovlctl/loopbackport.h"

int cmdPort(const Args& args) {
  if (!args.empty()) return ovlctl::usageError("port", "", "port takes no arguments");
  auto fail = [](const std::string& text, int status) { return ovlctl::complain("port", text, status); };
  const unsigned port = ovlctl::publishedPort();
  if (port == 0)
    return fail("no port published (HKLM\\" + std::string(kZelKeyPath) + " \"port\"): the service is not listening",
                ovlctl::kNotThere);
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  if (ec == asio::error::connection_refused)
    return fail("nothing listens on the published port 127.0.0.1:" + std::to_string(port), ovlctl::kNotThere);
  if (ec) return fail("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + ec.message(), ovlctl::kFailed);
  if (std::string why = ovlctl::distrustedListener(socket.native_handle(), port, false); !why.empty())
    return fail(why, ovlctl::kFailed);
  std::printf("%u\n", port);
  return std::fflush(stdout) == 0 ? ovlctl::kOk : ovlctl::kFailed;
}
