// Feeds arbitrary bytes, cut into arbitrary reads, through the client's framing queue and parses every
// document it hands on, as the facade does; a fresh connection now and then resets the framing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <string>

#include "core/Client.h"
#include "core/MsgProcess.h"
#include "core/MsgQueue.h"
#include "core/msglog.h"
#include "platform/core/MessageFramer.h"

namespace {

void noLog(int, const char*) {}

// The framing's worker step, run on the fuzzer's thread.
class Framing : public BXNClient::DefaultMsgQueue {
 public:
  using DefaultMsgQueue::DefaultMsgQueue;
  void chunk(const std::string& bytes) { processMsgNode(bytes); }
  void reset() { resetFraming(); }
};

class Parser : public BXNClient::ClientObserver {
 public:
  explicit Parser(std::size_t bound) : bound_(bound) {}
  void onRecvMsg(const std::string& doc) override {
    if (doc.size() < 2 || doc.front() != '{' || doc.back() != '}') std::abort();
    if (doc.size() > bound_ || doc.find('\0') != std::string::npos) std::abort();
    if (ovl::platform::nestedDeeperThan(doc.data(), doc.size())) std::abort();
    BXNClient::RecvMsg msg;
    process().parseMsg(doc, &msg);
    std::string again;
    if (!msg.body.empty() && BXNClient::MsgProcess::encodeBase64(msg.body, again)) {
      std::string back;
      if (!BXNClient::MsgProcess::decodeBase64(again, back) || back != msg.body) std::abort();
    }
  }

 private:
  // Made once: making one reads and writes the device id in the registry.
  static BXNClient::MsgProcess& process() {
    static BXNClient::MsgProcess p("fuzz", "user");
    return p;
  }
  std::size_t bound_;
};

}  // namespace

// The registry stand-in lives in a root of the fuzzer's own, never the machine's.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/fuzz_msgframe.XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  ::setenv("OVL_ROOT", dir, 1);
  BXNClient::setMsgLogSink(noLog);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t readSize = 1 + data[0] % 64;
  BXNClient::Settings settings;
  settings.maxPending = 16 + data[1] * 8;
  data += 2;
  size -= 2;

  static BXNClient::Client target("127.0.0.1", 1);
  Parser parser(settings.maxPending);
  target.attachObserver(&parser);
  {
    Framing framing(settings);
    framing.setTarget(&target);
    for (std::size_t fed = 0; fed < size;) {
      const std::size_t n = std::min(readSize, size - fed);
      // A byte 0xFF at the start of a read stands for a new connection.
      if (data[fed] == 0xFF) framing.reset();
      framing.chunk(std::string(reinterpret_cast<const char*>(data + fed), n));
      fed += n;
    }
  }
  target.detachObserver(&parser);
  // Base64 round trip and the strict decoder on the raw input.
  std::string text(reinterpret_cast<const char*>(data), size), decoded, encoded;
  if (BXNClient::MsgProcess::decodeBase64(text, decoded) && !decoded.empty()) {
    if (!BXNClient::MsgProcess::encodeBase64(decoded, encoded) || encoded != text) std::abort();
  }
  return 0;
}
