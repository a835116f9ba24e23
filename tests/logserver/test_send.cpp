// ovlctl send, run as the real program against a server in this process.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Not owned. startServer() sets it, since the server needs the owner's address first and the
  // owner can't be given the server when it is built.
  ZEL::Server* server = nullptr;
  std::string replyId = "TQAA";
  // Records before it answers, so once a client has the reply its message is already in items().
  void pushMsgNode(std::string text, int socketNo) override {
    RecordingOwner::pushMsgNode(text, socketNo);
    // A plain text match, not a parse: a registration with the type written as "10" in quotes, or
    // with a space after the colon, gets no answer. The empty text that stands for a disconnect
    // gets none either.
    if (!text.empty() && text.find("\"msg_type\":10") != std::string::npos)
      server->sendToClient(socketNo, ZEL::buildAppIdReply(replyId));
  }
};

class SendCommand : public logsrvtest::LogTest {
 protected:
  // The base class goes first because it prepares the root the test works in. A skip here also
  // keeps the test body from running.
  void SetUp() override {
    LogTest::SetUp();
    if (!std::filesystem::exists(bin("ovlctl"))) GTEST_SKIP() << "ovlctl not built";
  }
  // Called by the tests that need a live service; the others rely on nothing being registered in
  // the fresh root.
  void startServer() {
    int base = freeSeries(1);
    ASSERT_GT(base, 0);
    server_ = std::make_unique<ZEL::Server>(&owner_, settingsAt(base));
    // Has to come before start(): after that a client's message can reach pushMsgNode, which uses
    // this pointer.
    owner_.server = server_.get();
    server_->start();
    ASSERT_NE(server_->port(), 0);
  }
  // Declared before server_ on purpose. Members are destroyed in reverse order, so the server is
  // gone before the owner it calls into.
  AnsweringOwner owner_;
  std::unique_ptr<ZEL::Server> server_;
};

TEST_F(SendCommand, RegistrationPrintsTheReplyFromTheRegisteredPort) {
  startServer();
  const std::string reg = R"({"msg_type":10,"appid":"","log_type":3,"appname":"M","appversion":""})";
  // No --port here, so the command has to find the port that the running server registered.
  auto r = run(bin("ovlctl"), {"send", reg});
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard output is the reply and nothing more, byte for byte.
  EXPECT_EQ(r.out, ZEL::buildAppIdReply("TQAA"));
  ASSERT_TRUE(owner_.waitCount(1));
  // The text arrives exactly as it was given, not parsed and written anew.
  EXPECT_EQ(owner_.items()[0].first, reg);
}

TEST_F(SendCommand, OtherMessagesAreSentWithoutWaiting) {
  startServer();
  const std::string hb = R"({"msg_type":17,"appid":"App1"})";
  auto r = run(bin("ovlctl"), {"send", "--port", std::to_string(server_->port()), hb});
  EXPECT_EQ(r.status, 0) << r.err;
  // The owner does not answer a heartbeat, so a command that waited for a reply would have nothing
  // to end its wait.
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(owner_.waitCount(2));  // the message and the disconnect
  EXPECT_EQ(owner_.items()[0].first, hb);
  EXPECT_EQ(owner_.items()[1].first, "");
}

// No server is started. The first two rows have valid arguments and fail on reaching the service,
// hence status 1; the rest fail on the arguments themselves, such as port 70000, which is above
// 65535.
TEST_F(SendCommand, ClearErrors) {
  const std::string hb = R"({"msg_type":17,"appid":"a"})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;  // 1: no service there; 2: usage errors and failures
    const char* err;
  } cases[] = {
      {"no port registered", {"send", hb}, 1, "no port registered"},
      {"connection refused", {"send", "--port", std::to_string(ovltest::freePort()), hb}, 1, "cannot connect"},
      {"bad port", {"send", "--port", "70000", hb}, 2, "--port"},
      {"port without number", {"send", hb, "--port"}, 2, "--port"},
      {"no message", {"send"}, 2, "usage"},
      {"two messages", {"send", hb, hb}, 2, "usage"},
      {"unknown option", {"send", "--prot", "1", hb}, 2, "unknown option '--prot'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(bin("ovlctl"), c.args);
    EXPECT_EQ(r.status, c.status);
    // Looks for a part of the message, so its wording around that part may change.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(SendCommand, MessagesTheServiceWouldDropAreRefusedAndNothingIsSent) {
  // A real server listens during the whole table, so a message sent by mistake would be recorded,
  // not lost to a refused connection.
  startServer();
  const std::string port = std::to_string(server_->port());
  // The rows run from the form of the text, through members the parser requires, to values it
  // accepts but the service drops. An array nested 100 deep is refused for not being an object;
  // the same array inside an object makes 101 levels and is refused for depth. For Base64, "YWJ"
  // is not a multiple of four characters long and "TW=A" has its padding before the end.
  struct Case {
    const char* name;
    std::string json;
    const char* err;
  } cases[] = {
      {"not JSON", "hello", "not one JSON object"},
      {"an array", R"([{"msg_type":17,"appid":"a"}])", "not one JSON object"},
      {"two objects", R"({"msg_type":17,"appid":"a"}{"msg_type":17,"appid":"b"})", "not one JSON object"},
      {"text after the object", R"({"msg_type":17,"appid":"a"} x)", "not one JSON object"},
      {"unfinished", R"({"msg_type":17,"appid":"a")", "not one JSON object"},
      {"too deep", std::string(100, '[') + std::string(100, ']'), "not one JSON object"},
      {"deep inside an object", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", "nests deeper than 64"},
      {"no msg_type", R"({"appid":"a"})", "the service cannot read it: No such node (msg_type)"},
      {"no appid", R"({"msg_type":17})", "No such node (appid)"},
      {"msg_type not a number", R"({"msg_type":"ten","appid":"a"})", "the service cannot read it"},
      {"registration without appname", R"({"msg_type":10,"appid":"","log_type":3,"appversion":""})",
       "No such node (appname)"},
      {"event without log_type", R"({"msg_type":11,"appid":"a"})", "No such node (log_type)"},
      {"action without actdata", R"({"msg_type":14,"appid":"a","log_type":0,"actname":"TWE="})",
       "No such node (actdata)"},
      {"count without actcount", R"({"msg_type":15,"appid":"a","log_type":0,"actname":"TWE="})",
       "No such node (actcount)"},
      {"appid an object", R"({"msg_type":17,"appid":{"x":1}})", "the service cannot read it"},
      {"unknown type", R"({"msg_type":16,"appid":"a"})", "\"msg_type\" 16 is none the service acts on"},
      {"the reply's type", R"({"msg_type":13,"appid":"a"})", "\"msg_type\" 13 is none"},
      {"dropped event type", R"({"msg_type":11,"appid":"a","log_type":7})", "\"log_type\" 7 is an event type the service drops"},
      {"dropped event type at registration", R"({"msg_type":10,"appid":"","log_type":5,"appname":"M","appversion":""})",
       "\"log_type\" 5"},
      {"negative event type", R"({"msg_type":18,"appid":"a","log_type":-1})", "\"log_type\" -1"},
      {"actname not Base64", R"({"msg_type":14,"appid":"a","log_type":0,"actname":"TWE*","actdata":""})",
       "\"actname\" is not Base64"},
      {"actdata cut short", R"({"msg_type":14,"appid":"a","log_type":0,"actname":"TWE=","actdata":"YWJ"})",
       "\"actdata\" is not Base64"},
      {"padding inside", R"({"msg_type":15,"appid":"a","log_type":0,"actname":"TW=A","actcount":2})",
       "\"actname\" is not Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(bin("ovlctl"), {"send", "--port", port, c.json});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // The user has to be told that the message did not go out, whatever the reason was.
    EXPECT_NE(r.err.find("nothing sent"), std::string::npos) << r.err;
  }
  // Each of those sent nothing; the next good one is the first thing the server reads.
  const std::string good = R"({"msg_type":14,"appid":"a","log_type":"0","actname":"TWE=","actdata":""})";
  // The -- ends the options, so what follows is taken as the message. This one also shows that a
  // quoted log_type and an empty actdata are accepted.
  auto ok = run(bin("ovlctl"), {"send", "--port", port, "--", good});
  EXPECT_EQ(ok.status, 0) << ok.err;
  ASSERT_TRUE(owner_.waitCount(1));
  // Items are kept in order of arrival, so a text sent by one of the refused runs would stand here
  // instead.
  EXPECT_EQ(owner_.items()[0].first, good);
}

TEST_F(SendCommand, ARegistrationClosedWithoutAReplyEndsWithAnError) {
  // A listener that takes the message and hangs up.
  int base = freeSeries(1);
  // The helper's socket is already listening, so the command can connect even before the thread
  // reaches accept().
  int fd = logsrvtest::blockPort(base);
  ASSERT_GE(fd, 0);
  std::string got;
  // Runs in a thread because run() does not return until the command has ended, and the command
  // waits for this side to hang up.
  std::thread peer([&] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[512];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
    ::close(c);
  });
  // The type is quoted here, so the command must recognise a registration by its parsed value; a
  // search for the plain 10 would miss it and not wait.
  const std::string reg = R"({"msg_type":"10","appid":"","log_type":3,"appname":"M","appversion":""})";
  auto r = run(bin("ovlctl"), {"send", "--port", std::to_string(base), reg});
  // Joined before got is read, since the thread writes it.
  peer.join();
  ::close(fd);
  EXPECT_EQ(got, reg);
  // The message did go out, but a registration without its reply still counts as a failure.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no reply"), std::string::npos) << r.err;
}

// A listener of another user on the published port (the value outlived a crashed service):
// nothing is sent to it, also when told to trust an owner that cannot be told (this one can). A
// listener of the calling user's own is served.
TEST_F(SendCommand, AListenerOfAnotherUserReceivesNothing) {
  // Changing to another user id takes root, so without it the first two cases could not be set up.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  struct Case {
    const char* label;
    int uid;
    bool served;
    bool trustUnknown;
  } cases[] = {{"nobody's listener", 65534, false, false},
               {"nobody's listener, unknown owners trusted", 65534, false, true},
               {"root's listener", 0, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int port = ovltest::freePort();
    // ready tells the parent that the listener is up; got brings back how many bytes it read.
    int ready[2], got[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(got), 0);
    // A process rather than a thread, because the user id changes for the whole process and the
    // test itself has to stay root.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The group is changed first, as the right to do so goes with the user id. The child leaves
    // through _exit on each path, so it does not run the test program's own cleanup or carry on
    // with the tests.
    if (pid == 0) {
      // The listener: takes one connection and reports how many bytes it read.
      if (c.uid != 0 && (::setgid(c.uid) != 0 || ::setuid(c.uid) != 0)) ::_exit(10);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(11);
      // Sent after listen(), so the command can't come too early and see a refused connection
      // instead of a foreign owner.
      if (::write(ready[1], "r", 1) != 1) ::_exit(12);
      pollfd p{fd, POLLIN, 0};
      std::string total;
      // The wait is bounded: if nobody connects within 15 seconds, the child still reports 0 and
      // ends.
      if (::poll(&p, 1, 15000) == 1) {
        int conn = ::accept(fd, nullptr, nullptr);
        char buf[4096];
        pollfd q{conn, POLLIN, 0};
        // Reads until the other side closes or stays silent for 3 seconds. A connection closed
        // without data leaves total empty, which counts as nothing received.
        for (ssize_t n; ::poll(&q, 1, 3000) == 1 && (n = ::read(conn, buf, sizeof buf)) > 0;) total.append(buf, n);
      }
      std::string report = std::to_string(total.size());
      if (::write(got[1], report.data(), report.size()) < 0) ::_exit(13);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(got[1]);
    char r = 0;
    // The parent has closed its own write end, so if the child dies before listening this read
    // returns 0 and the test fails rather than hangs.
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    const std::string heartbeat = R"({"msg_type":17,"appid":"TQAA"})";
    std::vector<std::string> args = {"send", "--port", std::to_string(port)};
    if (c.trustUnknown) args.push_back("--trust-unknown-owner");
    args.push_back(heartbeat);
    auto res = run(bin("ovlctl"), args);
    if (c.served) {
      EXPECT_EQ(res.status, 0) << res.err;
    } else {
      EXPECT_EQ(res.status, 2);
      EXPECT_NE(res.err.find("belongs to user 65534"), std::string::npos) << res.err;
    }
    std::string report;
    char buf[64];
    // Ends when the child exits, which closes the last write end of the pipe.
    for (ssize_t n; (n = ::read(got[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The heartbeat is 30 bytes long, so the served listener reports "30" and the others "0". This
    // is checked at the receiving side, whatever the command says about itself.
    EXPECT_EQ(report, c.served ? std::to_string(heartbeat.size()) : "0");
    ::close(ready[0]);
    ::close(got[0]);
  }
}

}  // namespace
