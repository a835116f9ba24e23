// Feeds arbitrary bytes, cut into arbitrary reads, through the stream framer and parses every
// piece it yields as a log message, as the server and the engine queue do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "logserver/LogMessage.h"
#include "logserver/MessageFramer.h"

// The service log is not wanted here: every rejected piece would be written to disk.
void writeLog(int, const char*, ...) {}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the read size and the bound, so that both carry-over and overflow
  // are reached with small inputs.
  const std::size_t readSize = 1 + data[0] % 64;
  const std::size_t bound = 8 + data[1] * 4;
  data += 2;
  size -= 2;

  ZEL::MessageFramer framer(bound);
  ZEL::LogMessage msg;
  std::vector<ZEL::MessageFramer::Piece> pieces;
  std::size_t fed = 0;
  auto consume = [&] {
    for (const auto& p : pieces) {
      if (p.kind == ZEL::MessageFramer::Kind::Message) {
        if (p.text.size() < 2 || p.text.front() != '{' || p.text.back() != '}') std::abort();
        if (p.text.size() > bound) std::abort();
      }
      if (p.kind == ZEL::MessageFramer::Kind::Overflow && p.dropped <= bound) std::abort();
      const bool dropped =
          p.kind == ZEL::MessageFramer::Kind::Overflow || p.kind == ZEL::MessageFramer::Kind::TooDeep;
      if (dropped && !p.text.empty()) std::abort();
      if (!dropped) {
        if (ZEL::nestedDeeperThan(p.text.data(), p.text.size()) && p.kind == ZEL::MessageFramer::Kind::Message)
          std::abort();
        if (p.text.empty() || p.text.find('\0') != std::string::npos) std::abort();
        // The shortcut for flat messages must agree with the tree reader on every text.
        ZEL::LogMessage full = msg;
        std::string fastError, fullError;
        bool fastOk = ZEL::readLogMessage(p.text, msg, fastError);
        if (fastOk != ZEL::readLogMessageFully(p.text, full, fullError) || fastError != fullError) std::abort();
        if (fastOk && (msg.msg_type != full.msg_type || msg.appid != full.appid || msg.log_type != full.log_type ||
                       msg.appname != full.appname || msg.appversion != full.appversion ||
                       msg.actname != full.actname || msg.actdata != full.actdata || msg.actcount != full.actcount))
          std::abort();
        if (!fastOk) msg = full;
      }
    }
    pieces.clear();
  };
  while (fed < size) {
    const std::size_t n = std::min(readSize, size - fed);
    framer.feed(reinterpret_cast<const char*>(data + fed), n, pieces);
    fed += n;
    if (framer.pending() > bound) std::abort();
    consume();
  }
  framer.finish(pieces);
  consume();
  if (framer.pending() != 0) std::abort();
  ZEL::buildAppIdReply(msg.appid);
  return 0;
}
