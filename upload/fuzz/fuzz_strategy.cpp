// A strategy reply as it arrives from the network, through every step the scheduler takes:
// parseGetReply, deciphering with the default key, getMsgType and the four parsers. Never a
// crash; the state the parsers set stays readable.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "servicelog/servicelog.h"
#include "servicelog/servicelog_test.h"
#include "upload/OvProtocol.h"

namespace {

// The service log goes to a folder of the fuzzer's own, emptied now and then.
std::string g_root;

void removeRoot() {
  std::error_code ec;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

void trimLog() {
  static unsigned runs = 0;
  if (++runs % 4096 != 0) return;
  resetServiceLogForTest();
  std::error_code ec;
  std::filesystem::remove(getDataFolder() + "/zel_log.txt", ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/fuzz_strategy-XXXXXX";
  if (!mkdtemp(dir)) return 0;
  g_root = dir;
  setenv("OVL_ROOT", dir, 1);
  atexit(removeRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ZEL::OvProtocol protocol;
  trimLog();
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The input as a reply, and as the document inside a well-formed reply.
  std::string message, doc, inner, hex;
  if (protocol.parseGetReply(message, input)) protocol.decryptMsg(message, doc, "");
  if (protocol.encryptMsg(input, hex, "") &&
      protocol.parseGetReply(message, "{\"result\": \"true\", \"message\": \"" + hex + "\"}"))
    protocol.decryptMsg(message, inner, "");
  for (const std::string& d : {doc, inner}) {
    switch (protocol.getMsgType(d)) {
      case ZEL::kMsgAppStrategy: protocol.parseAppStrategy(d); break;
      case ZEL::kMsgKeyStrategy: protocol.parseKeyStrategy(d); break;
      case ZEL::kMsgPostStrategy: protocol.parsePostStrategy(d); break;
      case ZEL::kMsgTimeStrategy: protocol.parseTimeStrategy(d); break;
      default: break;
    }
  }
  // What was set can still be used to wrap a message.
  for (const auto& entry : protocol.appList())
    protocol.wrap(protocol.buildHeader(ZEL::UploadHeader{3, entry.appName, "1", "1", "d"}));
  protocol.clearAppList();
  return 0;
}
