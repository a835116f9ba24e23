// The loopback log server inside the real OVLService: registration and reply, actions stored in
// the trace database, framing of several messages per send, and many clients at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// The service always starts its series at 6789, so this case runs with no other case beside it.
class LogServerSystemSerial : public LogServerSystem {
 protected:
  // Nothing listens there (a connection is refused).
  static bool nobodyListens(int port) {
    ovltest::LoopbackClient probe(port);
    return !probe.connected();
  }
  // A listener on port that does not allow address reuse. Connections closed by an earlier case
  // may still hold the port in TIME-WAIT for a minute; a listener with SO_REUSEADDR set blocks the
  // port just as well here, since no second socket may bind a port that has a listener.
  static int blockListening(int port) {
    int fd = blockPort(port);
    if (fd >= 0) return fd;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

TEST_F(LogServerSystemSerial, PortsTakenByListenersThatForbidReuseAreSkipped) {
  // A service left by an earlier case ends within a few seconds of its last client.
  bool free = waitFor([] { return nobodyListens(6789) && nobodyListens(6791) && nobodyListens(6793); },
                      std::chrono::seconds(20));
  if (!free) GTEST_SKIP() << "another program listens on 6789, 6791 or 6793 on this machine";
  int b1 = blockListening(6789), b2 = blockListening(6791);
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
