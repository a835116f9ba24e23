// The facade against the real ovl-msgcenter: activation, login, the five sends and their answers,
// deliveries, and every fault the peer can be told to commit.
#include <chrono>

#include "tests/core/peer_fixture.h"

using BXNClient::MsgCenter;
using BXNClient::Settings;

namespace {
class MsgCenterTest : public PeerTest {};
}  // namespace

TEST_F(MsgCenterTest, StartActivatesTheRegisteredPeerAndGoesOnline) {
  registerPeer();
  // Shows that the start below, not the registration, brings the process up.
  ASSERT_FALSE(ovl::platform::pathExists(pidFile())) << "registered, not running";
  TestCenter c("demo", "1.0.0.7", "user1", fast());
  // This first state is read from the facade only; the list of reported statuses below begins with
  // 4.
  EXPECT_EQ(c.status(), MsgCenter::kCreated);
  c.start();
  ASSERT_TRUE(c.waitOnline());
  // 4 is logging in and 1 is online.
  EXPECT_EQ(c.statuses(), (std::vector<int>{4, 1}));
  ASSERT_TRUE(ovl::platform::pathExists(pidFile())) << "the activation started it";
  LONG pid = 0;
  ASSERT_EQ(admin().pid(&pid), S_OK);
  // The process that answers the admin interface is the one the fixture knows, so activation did
  // not start a second one.
  EXPECT_EQ(pid, peerPid());
  auto docs = received();
  // Exactly one document has reached the peer by now, and it is the login, type 102.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].get<std::string>("msgtype"), "102");
  EXPECT_EQ(docs[0].get<std::string>("appclientid"), "demo");
  EXPECT_EQ(docs[0].get<std::string>("appuserid"), "user1");
  EXPECT_EQ(docs[0].get<std::string>("clientinfo.appversion"), "1.0.0.7");
  EXPECT_EQ(docs[0].get<std::string>("clientinfo.platform"), "Windows");
  EXPECT_EQ(logText("demo").find("Failed to create bxnservice instance"), std::string::npos);
  c.stop();
  EXPECT_EQ(c.status(), MsgCenter::kOnline) << "the status keeps its last value";
}

TEST_F(MsgCenterTest, PushedServerMessagesArriveByteForByte) {
  registerPeer();
  TestCenter c("demo", "1.0.0.0", "user1", fast());
  c.start();
  ASSERT_TRUE(c.waitOnline());
  // A strategy as the statistics side pushes it: enciphered with the default key, through ovlctl.
  auto enc = ovltest::run(ovltest::bin("ovlctl"), {"cipher", "encrypt", R"({"msg_type":"102","start":"1","period":"60"})"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  std::string strategy = enc.out;
  while (!strategy.empty() && (strategy.back() == '\n' || strategy.back() == '\r')) strategy.pop_back();
  auto r = ovltest::run(ovltest::bin("ovlctl"), {"msgcenter", "push", "demo", "105", strategy});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each part would break a different step: the quotes and backslashes the escaping, the reversed
  // braces the framing, the line break the splitting of reads.
  const std::string odd = "quotes \" and \\ braces }{ and a line\nbreak";
  EXPECT_EQ(push("demo", 105, odd), 1);
  // Nobody is logged in under this name, so the peer reports 0 and the message must not turn up at
  // demo.
  EXPECT_EQ(push("nobody", 105, "x"), 0);
  // Two of the three pushes are expected, the first through the command-line tool and the second
  // through the fixture.
  ASSERT_TRUE(ovltest::waitFor([&] { return c.server().size() == 2; }));
  EXPECT_EQ(c.server(), (std::vector<std::string>{strategy, odd}));
  EXPECT_NE(logText("demo").find("Client Received Server msg, length = "), std::string::npos);
}

TEST_F(MsgCenterTest, MessagesPassBetweenFacadesWithTheirAnswers) {
  registerPeer();
  TestCenter a("appA", "1.0.0.0", "ua", fast()), b("appB", "1.0.0.0", "ub", fast()), a2("appA", "1.0.0.0", "ua2", fast()),
      a3("appA", "1.0.0.0", "ua3", fast());
  a.start(), b.start(), a2.start(), a3.start();
  ASSERT_TRUE(a.waitOnline() && b.waitOnline() && a2.waitOnline() && a3.waitOnline());

  EXPECT_TRUE(a.sendMsgByClient("appB", "to the other application"));
  EXPECT_FALSE(a.sendMsgByClient("nobody", "lost")) << "the peer answers 1 for a client it does not know";
  EXPECT_TRUE(a.sendMsgByUser("ua2", "to a user of the same application"));
  EXPECT_TRUE(a.sendNetMsgByUser("ub", "to a user"));
  EXPECT_TRUE(b.sendNetMsgByGroup("g1", "to the group"));
  EXPECT_TRUE(a.sendNetMsg("to the server side"));
  EXPECT_FALSE(a.sendNetMsg(std::string(2049, 'x'))) << "over the bound: refused, nothing sent";

  using Local = std::tuple<std::string, std::string, std::string>;
  ASSERT_TRUE(ovltest::waitFor([&] { return b.local().size() == 1 && a2.local().size() == 1 && b.user().size() == 1; }));
  EXPECT_EQ(b.local()[0], (Local{"appA", "ua", "to the other application"}));
  EXPECT_EQ(a2.local()[0], (Local{"appA", "ua", "to a user of the same application"}));
  // Another user of the same application had nothing of it: the next document it gets is its own.
  EXPECT_TRUE(a.sendMsgByUser("ua3", "to the third user"));
  ASSERT_TRUE(ovltest::waitFor([&] { return !a3.local().empty(); }));
  EXPECT_EQ(a3.local(), (std::vector<Local>{{"appA", "ua", "to the third user"}}));
  EXPECT_EQ(a2.local().size(), 1u);
  EXPECT_EQ(b.user()[0], (std::pair<std::string, std::string>{"ua", "to a user"}));
  ASSERT_TRUE(ovltest::waitFor([&] { return a.user().size() == 1 && a2.user().size() == 1; }));
  EXPECT_EQ(a.user()[0], (std::pair<std::string, std::string>{"ub", "to the group"}));
  EXPECT_TRUE(a.local().empty()) << "nothing comes back to the sender";
  EXPECT_EQ(receivedOfType(104), 1);
  EXPECT_EQ(logText("appA").find("Send result that no send waits for"), std::string::npos);
}

TEST_F(MsgCenterTest, SendResultsTable) {
  registerPeer();
  Settings s = fast();
  // The delays below are chosen around this wait: 2000 ms falls inside it and 4500 ms outside.
  s.resultWait = std::chrono::milliseconds(3000);
  TestCenter a("appA", "1.0.0.0", "ua", s), b("appB", "1.0.0.0", "ub", s);
  a.start(), b.start();
  ASSERT_TRUE(a.waitOnline() && b.waitOnline());
  struct Case {
    const char* mode;
    bool result;
  };
  // "0" is the peer's success and "1" its refusal. With "none" no answer comes, and the send fails
  // once the wait has run out.
  for (const Case& c : {Case{"0", true}, Case{"1", false}, Case{"none", false}}) {
    SCOPED_TRACE(c.mode);
    mode("send", c.mode);
    EXPECT_EQ(a.sendMsgByClient("appB", std::string("mode ") + c.mode), c.result);
  }
  // The late answer of one send (0, delivered) arrives while the next one waits: it is not taken for
  // that one, whose own answer (1, nobody to deliver to) comes after it.
  mode("send", "late:4500,late:2000");
  // Counted from this send, its wait ends at 3000 ms and the next send begins. The answer to this
  // one comes at 4500 ms, inside the second wait, which runs to 6000 ms; the second send's own
  // answer comes at about 5000 ms. Were the early one taken for it, the second send would return
  // true.
  EXPECT_FALSE(a.sendMsgByClient("appB", "answered too late"));
  EXPECT_FALSE(a.sendMsgByClient("nobody", "not delivered, answered within the wait"));
  mode("send", "late:2000");
  EXPECT_TRUE(a.sendMsgByClient("appB", "answered within the wait"));
  // The log is the process's one, named after the facade made last.
  EXPECT_TRUE(ovltest::waitFor([&] { return logText("appB").find("Send result that no send waits for") != std::string::npos; }));
}

TEST_F(MsgCenterTest, LoginAnswersTable) {
  registerPeer();
  struct Case {
    const char* login;
    std::vector<int> statuses;
    // Login documents this row adds at the peer. The peer's record runs on from row to row, so the
    // totals checked are 2 and then 3.
    int logins;
  };
  // The peer gives its answers in the order listed. 302 leads to status 3 and another login, which
  // 301 accepts. 202 is a denial and ends the row after one login.
  const std::vector<Case> cases = {
      {"302,301", {4, 3, 1}, 2},
      {"202", {4, 2}, 1},
  };
  int seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    mode("login", c.login);
    TestCenter x("demo", "1.0.0.0", "user1", fast());
    x.start();
    // Waits for the whole list, so a status too many or in the wrong order fails the row as surely
    // as a missing one.
    ASSERT_TRUE(ovltest::waitFor([&] { return x.statuses() == c.statuses; })) << ::testing::PrintToString(x.statuses());
    seen += c.logins;
    EXPECT_EQ(receivedOfType(102), seen);
    if (c.statuses.back() == MsgCenter::kDenied) {
      // A denied client may not send, and the call says so with false.
      EXPECT_FALSE(x.sendNetMsg("denied"));
      EXPECT_NE(logText("demo").find("Client user online is denied, user:user1"), std::string::npos);
    }
  }
}

TEST_F(MsgCenterTest, SendBeforeTheLoginAnswerLogsInAgain) {
  registerPeer();
  // The peer takes the login but stays silent, which holds the client in kLoggingIn for the send
  // below.
  mode("login", "none");
  TestCenter c("demo", "1.0.0.0", "user1", fast());
  c.start();
  ASSERT_TRUE(ovltest::waitFor([&] { return c.status() == MsgCenter::kLoggingIn; }));
  EXPECT_FALSE(c.sendNetMsg("too early"));
  EXPECT_NE(logText("demo").find("Status: 4"), std::string::npos);
  // One login from the start and a second after the refused send. The message itself is not kept
  // for later: no document of type 104 reaches the peer.
  EXPECT_TRUE(ovltest::waitFor([&] { return receivedOfType(102) == 2; }));
  EXPECT_EQ(receivedOfType(104), 0);
}

TEST_F(MsgCenterTest, ADroppedConnectionReconnectsAndLogsInAgain) {
  registerPeer();
  TestCenter c("demo", "1.0.0.0", "user1", fast());
  c.start();
  ASSERT_TRUE(c.waitOnline());
  std::size_t n = c.statuses().size();
  EXPECT_EQ(fault("demo", "drop"), 1);
  ASSERT_TRUE(c.sawAfter(n, {0, 4, 1}));
  EXPECT_EQ(receivedOfType(102), 2);

  // While the peer does not listen the attempts fail; once it listens again the client is back.
  n = c.statuses().size();
  EXPECT_EQ(fault("", "stop-listening"), 0);
  EXPECT_EQ(fault("demo", "drop"), 1);
  ASSERT_TRUE(ovltest::waitFor([&] { return logText("demo").find("Connection error: ") != std::string::npos; }));
  EXPECT_EQ(fault("", "resume-listening"), 0);
  ASSERT_TRUE(c.sawAfter(n, {0, 4, 1}));
  EXPECT_EQ(fault("demo", "drop-after", "1"), 1);
  n = c.statuses().size();
  // The peer answers the document before it drops the connection: the send has its answer.
  EXPECT_TRUE(c.sendNetMsg("the last document before the drop"));
  EXPECT_EQ(receivedOfType(104), 1);
  ASSERT_TRUE(c.sawAfter(n, {0, 4, 1}));
  EXPECT_TRUE(c.sendNetMsg("after all that"));
  EXPECT_EQ(receivedOfType(104), 2);
}

TEST_F(MsgCenterTest, FaultsOfThePeerTable) {
  registerPeer();
  TestCenter c("demo", "1.0.0.0", "user1", fast());
  c.start();
  ASSERT_TRUE(c.waitOnline());
  struct Case {
    const char* kind;
    std::vector<std::string> delivered;  // before the next good document
  };
  // A good document is pushed after every fault, so an empty list still proves something: the bad
  // bytes were dropped and the framing found its way back.
  const std::vector<Case> cases = {
      {"garbage", {}},
      {"zero", {"z", "z 2"}},
      {"split", {"s"}},
      {"glued", {"g 1", "g 2"}},
      {"oversized", {}},
      {"nested", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    const std::size_t before = c.server().size();
    // The peer is given only the first letter of the expected text, such as "g" for "g 1" and "g
    // 2".
    EXPECT_EQ(fault("demo", k.kind, k.delivered.empty() ? "" : k.delivered[0].substr(0, 1)), 1);
    const std::string next = std::string("after ") + k.kind;
    // The faulty documents must be in before the good one is pushed, or the order compared below
    // would not be fixed. With nothing to deliver this holds at once.
    EXPECT_TRUE(ovltest::waitFor([&] { return c.server().size() >= before + k.delivered.size(); }));
    EXPECT_EQ(push("demo", 105, next), 1);
    // Asks for equality, so a document that should have been dropped makes the wait run out.
    ASSERT_TRUE(ovltest::waitFor([&] { return c.server().size() == before + k.delivered.size() + 1; }))
        << ::testing::PrintToString(c.server());
    const std::vector<std::string> all = c.server();
    // The list grows over all rows, so only the part added by this one is compared.
    std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
    std::vector<std::string> want = k.delivered;
    want.push_back(next);
    EXPECT_EQ(got, want);
    EXPECT_EQ(c.status(), MsgCenter::kOnline);
  }
  const std::string log = logText("demo");
  EXPECT_NE(log.find("Dropped a document nested deeper than 64 levels"), std::string::npos);
  EXPECT_NE(log.find("Dropped a document longer than 65536 bytes"), std::string::npos);
  EXPECT_NE(log.find("PARSE: "), std::string::npos);
  // A single login for the whole table: no fault made the client reconnect.
  EXPECT_EQ(receivedOfType(102), 1) << "the connection held throughout";
  // An offline notice from the peer.
  EXPECT_EQ(fault("demo", "offline"), 1);
  EXPECT_TRUE(ovltest::waitFor([&] { return c.status() == MsgCenter::kOffline; }));
}

TEST_F(MsgCenterTest, APeerThatStopsReadingCostsOnlyTheSendsWhileItDoes) {
  registerPeer();
  Settings s = fast();
  // Short, because the send to the silent peer below has to sit through all of it.
  s.resultWait = std::chrono::milliseconds(1000);
  TestCenter c("demo", "1.0.0.0", "user1", s);
  c.start();
  ASSERT_TRUE(c.waitOnline());
  EXPECT_EQ(fault("demo", "stop-reading"), 1);
  // The peer does not read, so no answer can come and the send gives up after its wait.
  EXPECT_FALSE(c.sendNetMsg("unread"));
  EXPECT_EQ(fault("demo", "resume-reading"), 1);
  // The unread document is answered now; the answer belongs to no waiting send.
  EXPECT_TRUE(ovltest::waitFor([&] { return receivedOfType(104) == 1; }));
  EXPECT_TRUE(ovltest::waitFor([&] { return logText("demo").find("Send result that no send waits for") != std::string::npos; }));
  // Sent after the late answer has been logged as unclaimed, so the true here comes from this
  // send's own answer.
  EXPECT_TRUE(c.sendNetMsg("read again"));
}

TEST_F(MsgCenterTest, WithoutAServiceStartIsNotFatalAndStopDuringAPauseReturnsAtOnce) {
  Settings s;
  // Both pauses are twice the 60 seconds allowed at the end, so a stop or a destructor that waited
  // one out would fail the test.
  s.connectPause = std::chrono::seconds(120);
  s.retryInterval = std::chrono::seconds(120);
  // No peer is registered here, so activation has nothing to start. The pointer lets the test
  // choose the moment of destruction and time it.
  auto c = std::make_unique<TestCenter>("lonely", "1.2.3", "", s);
  EXPECT_EQ(c->getClientVersion(), OVL_TEST_FILE_VERSION) << "two dots: the file version instead";
  std::string stored;
  BXNClient::getAppGuid("lonely", stored);
  // The facade was given an empty user id and falls back to the one stored for this application.
  EXPECT_EQ(c->getLocalUserId(), stored);
  EXPECT_EQ(stored.size(), 36u);
  c->start();
  // A failed activation does not keep the client from trying to connect; both failures end up in
  // the log.
  ASSERT_TRUE(ovltest::waitFor([&] { return logText("lonely").find("Connection error: ") != std::string::npos; }));
  EXPECT_NE(logText("lonely").find("Failed to create bxnservice instance. hr=0x"), std::string::npos);
  EXPECT_FALSE(c->sendMsgByClient("x", "y"));
  // The time covers a stop in the first pause, a restart up to the next failed attempt, and the
  // destruction.
  const auto t0 = std::chrono::steady_clock::now();
  c->stop();
  c->start();
  ASSERT_TRUE(ovltest::waitFor([&] {
    const std::string log = logText("lonely");
    // Looks for a second entry behind the first, which shows that the restarted client has tried
    // again and is now in its next pause.
    return log.find("Connection error: ", log.find("Connection error: ") + 1) != std::string::npos;
  }));
  c.reset();  // destroyed during the second pause
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << "neither waited out a pause";
}
