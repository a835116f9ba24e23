// A local user floods the real OVLService's loopback port with what makes it write to its log: start
// events of applications it never registered, messages that are not JSON, connections that close at
// once. The log stays small, and a well-behaved client is still answered.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRegisterM = R"({"msg_type":10,"appid":"","log_type":3,"appname":"M","appversion":""})";
const std::string kReplyTQAA = "{\n    \"msg_type\": \"13\",\n    \"appid\": \"TQAA\"\n}\n";
constexpr std::size_t kBound = 0x7FFFF;  // the most one log file holds

// Three threads for `seconds` seconds against the port: start events of made-up app ids in batches,
// broken messages in batches, and connections closed as soon as they are made. Prints what each sent.
const char* kFlood = R"(
import socket, sys, threading, time, os
port, seconds = int(sys.argv[1]), float(sys.argv[2])
sent = {"start": 0, "broken": 0, "connect": 0}
def batches(kind, make):
    n = 0
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port))
            while True:
                s.sendall("".join(make(n + i) for i in range(100)).encode())
                n += 100
                sent[kind] = n
        except OSError:
            time.sleep(0.01)
def connects():
    while True:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            sent["connect"] += 1
        except OSError:
            time.sleep(0.01)
for f, a in ((batches, ("start", lambda i: '{"msg_type":11,"appid":"Z%d","log_type":3}' % i)),
             (batches, ("broken", lambda i: '{"msg_type":11,"appid":%d,,}' % i)),
             (connects, ())):
    threading.Thread(target=f, args=a, daemon=True).start()
time.sleep(seconds)
print(sent["start"], sent["broken"], sent["connect"], flush=True)
os._exit(0)
)";

class LogFloodSystem : public ovltest::ServiceStatsdTest {
 protected:
  std::size_t logBytes() const {
    std::size_t n = 0;
    for (const std::string& f : {serviceLog(), serviceLog() + ".1"})
      if (fs::exists(f)) n += fs::file_size(f);
    return n;
  }
  // Entries whose message line starts with start.
  int entriesStartingWith(const std::string& text, const std::string& start) const {
    int n = 0;
    for (auto at = text.find("\r\n" + start); at != std::string::npos; at = text.find("\r\n" + start, at + 2)) ++n;
    return n;
  }
};

TEST_F(LogFloodSystem, UnknownAppsBrokenMessagesAndBareConnectionsFromNobodyKeepTheLogBounded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to flood as another user";
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  startStatsd();
  setServerUrl(url());
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string port = loopbackPort();
  ASSERT_FALSE(port.empty());
  ASSERT_EQ(ctl({"send", kRegisterM}).out, kReplyTQAA);
  const std::size_t before = logBytes();

  ovltest::Process flood(ovltest::kSetpriv, ovltest::asUser("nobody", {"/usr/bin/python3", "-c", kFlood, port, "4"}));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ctl({"send", kRegisterM}).out, kReplyTQAA) << "during the flood";
    EXPECT_LE(logBytes(), 2 * kBound);
  }
  ASSERT_EQ(flood.wait(30s), 0) << flood.err();
  int starts = 0, broken = 0, connects = 0;
  std::istringstream(flood.out()) >> starts >> broken >> connects;
  // Unbounded, this much flood wrote hundreds of megabytes.
  ASSERT_GT(starts, 1000) << flood.out();
  ASSERT_GT(broken, 1000) << flood.out();
  ASSERT_GT(connects, 100) << flood.out();
  EXPECT_EQ(ctl({"send", kRegisterM}).out, kReplyTQAA);

  // Stopped within the minute: what was counted is said on the way out.
  ASSERT_EQ(service_->stop(), 0) << log().substr(0, 4000);
  service_.reset();
  const std::string text = log();
  EXPECT_LE(logBytes() - before, 256u * 1024) << "grown by " << logBytes() - before;
  EXPECT_LE(entriesStartingWith(text, "AppId [Z"), 100);
  EXPECT_LE(entriesStartingWith(text, "Parse Log Message Error: "), 100);
  EXPECT_LE(entriesStartingWith(text, "local client accepted."), 100);
  int most = 0;
  const std::regex summary(R"(\r\n\((\d+) more like this in the last minute\)\r\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), summary); it != std::sregex_iterator(); ++it)
    most = std::max(most, std::stoi((*it)[1].str()));
  EXPECT_GT(most, 100) << "the flood's lines are counted, not lost in silence";
  EXPECT_NE(text.find("Stop OVLService done."), std::string::npos);
}

}  // namespace
