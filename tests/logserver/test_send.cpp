// ovlctl send, run as the real program against a server in this process.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logserver/LogMessage.h"
#include "logserver/Server.h"
#include "tests/logserver/logsrv_fixture.h"

namespace {

using logsrvtest::freeSeries;
using logsrvtest::settingsAt;
using ovltest::bin;
using ovltest::run;

// Answers registrations at once, as the engine queue does, and records everything.
class AnsweringOwner : public logsrvtest::RecordingOwner {
 public:
  ZEL::Server* server = nullptr;
  std::string replyId = "TQAA";
  void pushMsgNode(const std::string& text, int socketNo) override {
    RecordingOwner::pushMsgNode(text, socketNo);
    if (!text.empty() && text.find("\"msg_type\":10") != std::string::npos)
      server->sendToClient(socketNo, ZEL::buildAppIdReply(replyId));
  }
};

class SendCommand : public logsrvtest::LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    if (!std::filesystem::exists(bin("ovlctl"))) GTEST_SKIP() << "ovlctl not built";
  }
  void startServer() {
    int base = freeSeries(1);
    ASSERT_GT(base, 0);
    server_ = std::make_unique<ZEL::Server>(&owner_, settingsAt(base));
    owner_.server = server_.get();
    server_->start();
    ASSERT_NE(server_->port(), 0);
  }
  AnsweringOwner owner_;
  std::unique_ptr<ZEL::Server> server_;
};

TEST_F(SendCommand, RegistrationPrintsTheReplyFromTheRegisteredPort) {
  startServer();
  const std::string reg = R"({"msg_type":10,"appid":"","log_type":3,"appname":"M","appversion":""})";
  auto r = run(bin("ovlctl"), {"send", reg});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ZEL::buildAppIdReply("TQAA"));
  ASSERT_TRUE(owner_.waitCount(1));
  EXPECT_EQ(owner_.items()[0].first, reg);
}

TEST_F(SendCommand, OtherMessagesAreSentWithoutWaiting) {
  startServer();
  const std::string hb = R"({"msg_type":17,"appid":"App1"})";
  auto r = run(bin("ovlctl"), {"send", "--port", std::to_string(server_->port()), hb});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(owner_.waitCount(2));  // the message and the disconnect
  EXPECT_EQ(owner_.items()[0].first, hb);
  EXPECT_EQ(owner_.items()[1].first, "");
}

TEST_F(SendCommand, ClearErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {"no port registered", {"send", R"({"msg_type":17,"appid":"a"})"}, "no port registered"},
      {"connection refused", {"send", "--port", std::to_string(ovltest::freePort()), "{}"}, "cannot connect"},
      {"bad port", {"send", "--port", "70000", "{}"}, "--port"},
      {"port without number", {"send", "{}", "--port"}, "--port"},
      {"no message", {"send"}, "usage"},
      {"two messages", {"send", "{}", "{}"}, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(bin("ovlctl"), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(SendCommand, ARegistrationClosedWithoutAReplyEndsWithAnError) {
  // A listener that takes the message and hangs up.
  int base = freeSeries(1);
  int fd = logsrvtest::blockPort(base);
  ASSERT_GE(fd, 0);
  std::string got;
  std::thread peer([&] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[512];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
    ::close(c);
  });
  const std::string reg = R"({"msg_type":"10","appid":"","log_type":3,"appname":"M","appversion":""})";
  auto r = run(bin("ovlctl"), {"send", "--port", std::to_string(base), reg});
  peer.join();
  ::close(fd);
  EXPECT_EQ(got, reg);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no reply"), std::string::npos) << r.err;
}

}  // namespace
