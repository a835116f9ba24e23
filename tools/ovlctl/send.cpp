// ovlctl send [--port N] JSON: delivers one message to the loopback log server; for a
// registration it waits for the reply and prints it.
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <utility>  // before Asio: its coroutine header needs std::exchange
#include <vector>

#include <boost/asio.hpp>
#include <boost/property_tree/ptree.hpp>

#include "logserver/LogMessage.h"
#include "logserver/MessageFramer.h"
#include "platform/core/loopback.h"
#include "platform/registry/registry.h"
#include "sysinfo/Regkey.h"
#include "tools/ovlctl/commands.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kReplyTimeout = std::chrono::seconds(10);

int fail(const std::string& text) {
  std::fprintf(stderr, "ovlctl send: %s\n", text.c_str());
  return 2;
}

bool parsePort(const std::string& text, unsigned& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = static_cast<unsigned>(std::stoul(text));
  return port >= 1 && port <= 65535;
}

// The port the running server published, or 0.
unsigned registeredPort() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD type = 0, value = 0, size = sizeof value;
  LONG rc = RegQueryValueExA(key, "port", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return 0;
  return value >= 1 && value <= 65535 ? value : 0;
}

// Only a registration is answered; a text that does not parse is still sent, unanswered.
bool isRegistration(const std::string& json) {
  namespace pt = boost::property_tree;
  try {
    pt::ptree tree;
    ZEL::readBoundedJson(json, tree);
    return tree.get<int>("msg_type") == ZEL::kLogMsgRegister;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int cmdSend(const Args& args) {
  unsigned port = 0;
  std::string json;
  bool haveJson = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port") {
      if (i + 1 >= args.size() || !parsePort(args[i + 1], port))
        return fail("--port needs a port number from 1 to 65535");
      ++i;
    } else if (!haveJson) {
      json = args[i];
      haveJson = true;
    } else {
      return fail("usage: ovlctl send [--port N] JSON");
    }
  }
  if (!haveJson || json.empty()) return fail("usage: ovlctl send [--port N] JSON");
  if (port == 0) port = registeredPort();
  if (port == 0) return fail("no port registered (HKLM\\" + std::string(kZelKeyPath) + " \"port\"); is the service running?");

  try {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    if (ec) return fail("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    // The port value may have outlived the service, and anyone may listen there now.
    if (!ovl::platform::loopbackPeerTrusted(socket.native_handle())) {
      auto owner = ovl::platform::loopbackPeerOwner(socket.native_handle());
      return fail("the listener on 127.0.0.1:" + std::to_string(port) + " belongs to " +
                  (owner ? "user " + std::to_string(*owner) : std::string("an unknown user")) +
                  ", neither root nor you; nothing sent");
    }
    asio::write(socket, asio::buffer(json), ec);
    if (ec) return fail("send failed: " + ec.message());
    if (!isRegistration(json)) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      return 0;
    }

    // Read until one whole object has arrived, the server closes, or the time is up.
    ZEL::MessageFramer framer;
    std::vector<ZEL::MessageFramer::Piece> pieces;
    std::string reply;
    std::vector<char> buf(4096);
    boost::system::error_code readError;
    std::function<void()> readMore = [&] {
      socket.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& e, std::size_t n) {
        if (e) {
          readError = e;
          return;
        }
        framer.feed(buf.data(), n, pieces);
        for (auto& p : pieces) {
          if (p.kind == ZEL::MessageFramer::Kind::Message) {
            reply = std::move(p.text);
            return;
          }
        }
        pieces.clear();
        readMore();
      });
    };
    readMore();
    io.run_for(kReplyTimeout);
    if (reply.empty()) {
      if (readError) return fail("no reply: " + readError.message());
      return fail("no reply within " + std::to_string(kReplyTimeout.count()) + " s");
    }
    std::fputs(reply.c_str(), stdout);
    if (reply.back() != '\n') std::fputc('\n', stdout);
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
