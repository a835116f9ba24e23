// The loopback log server inside the real OVLService: registration and reply, actions stored in
// the trace database, framing of several messages per send, and many clients at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "servicelog/servicelog_test.h"
#include "tests/harness/loopback_client.h"
#include "tests/harness/ovltest.h"
#include "tests/harness/registry_values.h"
#include "tests/harness/sqlite_reader.h"

namespace {

using ovltest::bin;
using ovltest::readFile;
using ovltest::run;
using ovltest::waitFor;

const std::string kRegisterM =
    R"({"msg_type":10,"appid":"","log_type":3,"appname":"M","appversion":""})";
const std::string kReplyTQAA = "{\n    \"msg_type\": \"13\",\n    \"appid\": \"TQAA\"\n}\n";

std::string action(const std::string& base64Name, const std::string& base64Data = "") {
  return R"({"msg_type":14,"appid":"TQAA","log_type":0,"actname":")" + base64Name +
         R"(","actdata":")" + base64Data + R"("})";
}

using Client = ovltest::LoopbackClient;
using ovltest::blockPort;

class LogServerSystem : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (!std::filesystem::exists(bin("OVLService"))) GTEST_SKIP() << "OVLService not built";
    auto installed = run(bin("OVLService"), {"-Service"});
    ASSERT_EQ(installed.status, 0) << installed.err;
  }
  // Runs the installed service under the dispatcher and waits for its published port.
  void startService() {
    service_ = std::make_unique<ovltest::Process>(bin("OVLService"), std::vector<std::string>{});
    ASSERT_TRUE(waitFor([&] { return (port_ = registeredPort()) != 0; }, std::chrono::seconds(20)))
        << readFile(serviceLog());
  }
  void TearDown() override {
    // The stop routine tears the log server down with the engine; the process ends cleanly.
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << readFile(serviceLog());
    }
    service_.reset();
    RootTest::TearDown();
  }

  static int registeredPort() {
    return static_cast<int>(
        ovltest::regDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", "port").value_or(0));
  }

  // Registers M through the command-line client; its printed reply.
  std::string registerM() {
    auto r = run(bin("ovlctl"), {"send", kRegisterM});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // One query's rows, columns as text; empty when the database or table is not there yet.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    return ovltest::SqliteReader(traceDb()).rows(sql);
  }
  int actionCount(const std::string& key) {
    auto r = ovltest::SqliteReader(traceDb()).rows("select count(*) from \"TQAA\" where key = ?", key);
    return r.empty() ? 0 : std::stoi(r[0][0]);
  }
  std::size_t logCount(const std::string& text) {
    std::string l = readFile(serviceLog());
    std::size_t n = 0;
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  // Level-4 entries written by the log server or its parser while serving. A port of the series
  // skipped at start ("Acceptor: ") is no such error: parallel cases run services of their own.
  std::vector<std::string> serverErrors() {
    const char* prefixes[] = {"Create Acceptor failed", "accept error: ",
                              "local client disconnected: ", "Can't find socket Id",
                              "Send to local client", "Parse Log Message Error: "};
    std::vector<std::string> out;
    std::string l = readFile(serviceLog());
    for (auto at = l.find("[4]"); at != std::string::npos; at = l.find("[4]", at + 1)) {
      if (at != 0 && l[at - 1] != '\n') continue;
      auto body = l.find("\r\n", at);
      if (body == std::string::npos) break;
      std::string line = l.substr(body + 2, l.find("\r\n", body + 2) - body - 2);
      for (const char* p : prefixes)
        if (line.rfind(p, 0) == 0) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<ovltest::Process> service_;
  int port_ = 0;
};

TEST_F(LogServerSystem, RegistrationActionHeartbeatAndDisconnect) {
  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_EQ(registerM(), kReplyTQAA);
  {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(action("T3Blbg==", "ZGF0YQ==")));
    ASSERT_TRUE(c.send(R"({"msg_type":17,"appid":"TQAA"})"));
    ASSERT_TRUE(waitFor([&] { return actionCount("Open") == 1; }, std::chrono::seconds(15)))
        << readFile(serviceLog());
  }
  auto row = rows("select type, key, count, data from \"TQAA\"");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (std::vector<std::string>{"5", "Open", "1", "data"}));
  // Two connections so far (the command-line client's and this one), both gone again.
  EXPECT_TRUE(waitFor([&] { return logCount("] from Sock NO. map") >= 2; }));
  EXPECT_EQ(logCount("Parse Log Message Error: "), 0u);
  EXPECT_TRUE(serverErrors().empty());
}

TEST_F(LogServerSystem, TwoMessagesInOneSendAndAMalformedOneBetween) {
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_EQ(registerM(), kReplyTQAA);
  Client c(port_);
  ASSERT_TRUE(c.connected());
  // Base64 of "One" and "Two"; the middle object is no JSON.
  ASSERT_TRUE(c.send(action("T25l") + R"({"msg_type": oops})" + action("VHdv")));
  ASSERT_TRUE(waitFor([&] { return actionCount("One") == 1 && actionCount("Two") == 1; },
                      std::chrono::seconds(15)))
      << readFile(serviceLog());
  EXPECT_EQ(rows("select count(*) from \"TQAA\"")[0][0], "2");
  EXPECT_EQ(logCount("Parse Log Message Error: "), 1u);
  // A registration on the same connection is answered there.
  ASSERT_TRUE(c.send(kRegisterM));
  EXPECT_EQ(c.receive(kReplyTQAA.size()), kReplyTQAA);
}

TEST_F(LogServerSystem, FiftyClientsOfTwoHundredMessagesEachLoseNothing) {
  ASSERT_NO_FATAL_FAILURE(startService());
  constexpr int kClients = 50, kMessages = 200;
  ASSERT_EQ(registerM(), kReplyTQAA);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Client c(port_);
      if (!c.connected()) {
        ++failures;
        return;
      }
      // The key is "K" and the client's number, in Base64 of two or three bytes.
      std::string key = "K" + std::to_string(i);
      std::string b64;
      static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      unsigned v = 0;
      for (unsigned char ch : key) v = (v << 8) | ch;
      if (key.size() == 2) {
        v <<= 2;
        b64 = {alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63], '='};
      } else {
        b64 = {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
      }
      std::string batch;
      for (int m = 0; m < kMessages; ++m) {
        batch += action(b64);
        if (m % 10 == 9) {
          if (!c.send(batch)) ++failures;
          batch.clear();
        }
      }
      if (!batch.empty() && !c.send(batch)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  // The table is made with the first action stored: until then it counts as -1.
  ASSERT_TRUE(waitFor([&] { return ovltest::SqliteReader(traceDb()).count("TQAA") == 10000; },
                      std::chrono::seconds(25)))
      << ovltest::SqliteReader(traceDb()).count("TQAA");
  for (int i = 0; i < kClients; i += 7) EXPECT_EQ(actionCount("K" + std::to_string(i)), kMessages) << i;
  EXPECT_TRUE(serverErrors().empty()) << serverErrors().front();
  EXPECT_EQ(registerM(), kReplyTQAA);
}

// The service's series of ports is fixed (6789, 6791, ...): a case about the series needs those
// ports free, which another program of the machine (or a service of a parallel case) may hold. The
// case runs in a network namespace of its own, whose loopback only it and the service it starts use.
class LogServerSystemOwnLoopback : public LogServerSystem {
 protected:
  void SetUp() override {
    // The namespace is this thread's, and the processes it starts inherit it; it is left in TearDown.
    machineNet_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (machineNet_ < 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root to make a network namespace";
    ASSERT_TRUE(loopbackUp()) << "cannot bring up the namespace's loopback";
    LogServerSystem::SetUp();
  }
  void TearDown() override {
    LogServerSystem::TearDown();
    if (machineNet_ >= 0) {
      EXPECT_EQ(::setns(machineNet_, CLONE_NEWNET), 0);
      ::close(machineNet_);
    }
  }
  // A new namespace has its loopback down.
  static bool loopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0) ::close(fd);
    return up;
  }

  int machineNet_ = -1;
};

TEST_F(LogServerSystemOwnLoopback, PortsTakenByListenersThatForbidReuseAreSkipped) {
  int b1 = blockPort(6789), b2 = blockPort(6791);
  ASSERT_GE(b1, 0);
  ASSERT_GE(b2, 0);
  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_EQ(port_, 6793);
  EXPECT_EQ(registeredPort(), 6793);
  EXPECT_EQ(logCount("Port 6789 is in use, skipped."), 1u);
  EXPECT_EQ(logCount("Port 6791 is in use, skipped."), 1u);
  EXPECT_EQ(logCount("Acceptor: "), 0u);
  EXPECT_EQ(logCount("Local Server listens on 127.0.0.1:6793."), 1u);
  EXPECT_EQ(registerM(), kReplyTQAA);
  ::close(b1);
  ::close(b2);
}

}  // namespace
