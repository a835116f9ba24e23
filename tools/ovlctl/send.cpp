// ovlctl send [--port N] [--trust-unknown-owner] JSON: delivers one message to the loopback log server; for a
// registration it waits for the reply and prints it.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <utility>  // before Asio: its coroutine header needs std::exchange
#include <vector>

#include <boost/asio.hpp>

#include "logserver/LogMessage.h"
#include "logserver/MessageFramer.h"
#include "sysinfo/Regkey.h"
#include "tools/ovlctl/commands.h"
#include "tools/ovlctl/help.h"
#include "tools/ovlctl/loopbackport.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kReplyTimeout = std::chrono::seconds(10);

int fail(const std::string& text, int status = ovlctl::kFailed) { return ovlctl::complain("send", text, status); }
int usage(const std::string& why) { return ovlctl::usageError("send", "", why); }

bool parsePort(const std::string& text, unsigned& port) {
  // The five-digit limit keeps stoul within range, so it cannot throw; 70000 gets past it and
  // fails the range test below. port may have been overwritten even when the result is false.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = static_cast<unsigned>(std::stoul(text));
  return port >= 1 && port <= 65535;
}

// Strict Base64 of the standard alphabet, "=" only as the padding of the last group. The service
// would take anything else as an empty text.
bool isBase64(const std::string& text) {
  if (text.size() % 4) return false;
  // For "TQ==" the last character other than '=' is at 1, so pad is 4 - 2 = 2. For "====" nothing
  // is found, npos + 1 wraps to 0 and pad is 4, which the next line refuses. An empty text gives
  // pad 0 and is accepted.
  const std::size_t pad = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
  if (pad > 2 || text.find('=') < text.size() - pad) return false;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

// The event types the service records (3 start, 4 stop); it drops others.
bool keptEventType(std::int32_t type) { return type >= 0 && type <= 4; }

// Whether the service would act on json, as its loopback reader frames and parses it; else why not.
bool acceptable(const std::string& json, ZEL::LogMessage& msg, std::string& why) {
  ZEL::MessageFramer framer;
  std::vector<ZEL::MessageFramer::Piece> pieces;
  framer.feed(json.data(), json.size(), pieces);
  framer.finish(pieces);
  // Anything but exactly one complete message is refused, so two objects in a row fail as well.
  if (pieces.size() != 1 || pieces[0].kind != ZEL::MessageFramer::Kind::Message) {
    bool tooBig = false, tooDeep = false;
    for (const auto& p : pieces) {
      tooBig = tooBig || p.kind == ZEL::MessageFramer::Kind::Overflow;
      tooDeep = tooDeep || p.kind == ZEL::MessageFramer::Kind::TooDeep;
    }
    why = tooBig    ? "the object is longer than " + std::to_string(ZEL::MessageFramer::kMaxPending) + " bytes"
          : tooDeep ? "the object nests deeper than " + std::to_string(ZEL::kMaxJsonDepth) + " levels"
                    : "not one JSON object (the text must be a single {...} and nothing else)";
    return false;
  }
  std::string error;
  if (!ZEL::readLogMessage(pieces[0].text, msg, error)) {
    why = "the service cannot read it: " + error;
    return false;
  }
  // Messages are judged by type: registrations and events by log_type, actions by the Base64 of
  // their texts, heartbeats not at all.
  switch (msg.msg_type) {
    case ZEL::kLogMsgRegister:
    case ZEL::kLogMsgEvent:
    case ZEL::kLogMsgEvent2:
    case ZEL::kLogMsgEvent3:
      if (!keptEventType(msg.log_type)) {
        why = "\"log_type\" " + std::to_string(msg.log_type) +
              " is an event type the service drops; it keeps 0 to 4 (3 start, 4 stop)";
        return false;
      }
      return true;
    case ZEL::kLogMsgAction:
    case ZEL::kLogMsgActionCount:
      // actdata is checked for kLogMsgAction alone; a kLogMsgActionCount message passes on its
      // actname.
      if (!isBase64(msg.actname) || (msg.msg_type == ZEL::kLogMsgAction && !isBase64(msg.actdata))) {
        // One of the two is known to be bad here, so a valid actname means that actdata is the
        // culprit.
        why = std::string("\"") + (isBase64(msg.actname) ? "actdata" : "actname") +
              "\" is not Base64 (the service would take it as empty)";
        return false;
      }
      return true;
    case ZEL::kLogMsgHeartbeat:
      return true;
    default:
      why = "\"msg_type\" " + std::to_string(msg.msg_type) +
            " is none the service acts on (10, 11, 12, 14, 15, 17, 18)";
      return false;
  }
}

}  // namespace

int cmdSend(const Args& args) {
  unsigned port = 0;
  std::string json;
  bool haveJson = false, optionsDone = false, unknownOwnerOk = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!optionsDone && args[i] == "--") {
      optionsDone = true;
    } else if (!optionsDone && args[i] == "--trust-unknown-owner") {
      unknownOwnerOk = true;
    } else if (!optionsDone && args[i] == "--port") {
      if (i + 1 >= args.size() || !parsePort(args[i + 1], port)) return usage("--port needs a port number from 1 to 65535");
      ++i;
    } else if (!optionsDone && args[i].size() > 1 && args[i][0] == '-') {
      return usage("unknown option '" + args[i] + "'");
    } else if (!haveJson) {
      json = args[i];
      haveJson = true;
    } else {
      return usage("one JSON text, please (quote it)");
    }
  }
  if (!haveJson || json.empty()) return usage("missing JSON");
  ZEL::LogMessage msg;
  std::string why;
  if (!acceptable(json, msg, why)) return fail(why + "; nothing sent");
  if (port == 0) port = ovlctl::publishedPort();
  if (port == 0)
    return fail("no port registered (HKLM\\" + std::string(kZelKeyPath) + " \"port\"); is the service running?",
                ovlctl::kNotThere);

  try {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    if (ec)
      return fail("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + ec.message(),
                  ec == asio::error::connection_refused ? ovlctl::kNotThere : ovlctl::kFailed);
    if (std::string why = ovlctl::distrustedListener(
            socket.native_handle(), port, true,
            unknownOwnerOk ? ovlctl::UnknownOwner::Trusted : ovlctl::UnknownOwner::RefusedUnlessTold);
        !why.empty())
      return fail(why + "; nothing sent");
    asio::write(socket, asio::buffer(json), ec);
    if (ec) return fail("send failed: " + ec.message());
    if (msg.msg_type != ZEL::kLogMsgRegister) {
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
