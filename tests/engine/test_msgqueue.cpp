// The engine message queue: loopback log messages through the real server on 127.0.0.1 into the
// facade and the database, the registration reply, unknown types, and the drain on stop.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/MsgQueue.h"
#include "engine/OvDataFilter.h"
#include "tests/engine/engine_fixture.h"
#include "tests/harness/loopback_client.h"

namespace {

using enginetest::EngineTest;
using ZEL::HeartbeatState;
using ZEL::MsgQueue;
using ZEL::OvDataFilter;
using namespace std::chrono_literals;

using Client = ovltest::LoopbackClient;

class MsgQueueTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    facade = std::make_unique<OvDataFilter>();
    port = facade->msgQueue()->server()->port();
    ASSERT_GT(port, 0) << "the log server listens nowhere";
  }
  void TearDown() override {
    facade.reset();
    EngineTest::TearDown();
  }
  // Registers over the wire and returns the reply's app id.
  std::string registerOverWire(Client& c, const std::string& name, const std::string& version,
                               const std::string& appid = "", int logType = 3) {
    std::ostringstream m;
    m << R"({"msg_type": 10, "appid": ")" << appid << R"(", "log_type": )" << logType << R"(, "appname": ")"
      << name << R"(", "appversion": ")" << version << R"("})";
    EXPECT_TRUE(c.send(m.str()));
    std::string reply = c.receiveUntil("}");
    boost::property_tree::ptree t;
    std::istringstream in(reply);
    try {
      boost::property_tree::read_json(in, t);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "reply is no JSON: " << reply;
      return "";
    }
    EXPECT_EQ(t.get<std::string>("msg_type", ""), "13");
    return t.get<std::string>("appid", "");
  }
  // Sends a heartbeat for a marker id and waits until the facade has it: everything sent before
  // on the same connection has then been handled.
  void sync(Client& c, const std::string& marker) {
    ASSERT_TRUE(c.send(R"({"msg_type": 17, "appid": ")" + marker + R"("})"));
    HeartbeatState s;
    ASSERT_TRUE(ovltest::waitFor([&] { return facade->heartbeatState(marker, s); }));
  }

  std::unique_ptr<OvDataFilter> facade;
  int port = 0;
};

TEST_F(MsgQueueTest, RegistrationIsAnsweredWithTheAppId) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  // The message's own appid is still empty: the event goes to an unknown id, the reply still comes.
  EXPECT_EQ(registerOverWire(c, "M", ""), "TQAA");
  EXPECT_TRUE(facade->isRegistered("TQAA"));
  EXPECT_EQ(registerOverWire(c, "M", "", "TQAA", 3), "TQAA");
  facade.reset();
  EXPECT_TRUE(logHas(2, "AppId [] Not Found for event [3]."));
  EXPECT_TRUE(logHas(2, "M Started."));
  auto db = raw();
  EXPECT_EQ(db.count("AppInfoTbl"), 1);
  auto events = db.rows("select type, name, metrics from EventTbl");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::vector<std::string>{"3", "M", "1"}));
}

// Each message type reaches its facade operation.
TEST_F(MsgQueueTest, EveryKnownTypeReachesItsOperation) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_EQ(registerOverWire(c, "M", "", "TQAA", 3), "TQAA");
  const std::vector<std::string> messages = {
      R"({"msg_type": 11, "appid": "TQAA", "log_type": 1})",
      R"({"msg_type": "12", "appid": "TQAA", "log_type": "2"})",
      R"({"msg_type": 18, "appid": "TQAA", "log_type": 0})",
      R"({"msg_type": 14, "appid": "TQAA", "log_type": 0, "actname": "T3Blbg==", "actdata": "ZmlsZS50eHQ="})",
      R"({"msg_type": 15, "appid": "TQAA", "log_type": 0, "actname": "U2F2ZQ==", "actcount": "7"})",
      R"({"msg_type": 14, "appid": "TQAA", "log_type": 0, "actname": "TWE*", "actdata": ""})",
      R"({"msg_type": 17, "appid": "TQAA"})",
  };
  for (const auto& m : messages) {
    ASSERT_TRUE(c.send(m));
    sync(c, "after-" + std::to_string(&m - messages.data()));
  }
  HeartbeatState s;
  EXPECT_TRUE(facade->heartbeatState("TQAA", s));
  facade.reset();
  auto db = raw();
  auto events = db.rows("select type from EventTbl order by id");
  EXPECT_EQ(events, (std::vector<std::vector<std::string>>{{"3"}, {"1"}, {"2"}, {"0"}}));
  auto actions = db.rows("select type, key, count, data from \"TQAA\" order by id");
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0], (std::vector<std::string>{"5", "Open", "1", "file.txt"}));
  EXPECT_EQ(actions[1], (std::vector<std::string>{"5", "Save", "7", ""}));
  // An action name that is no Base64 is recorded as empty.
  EXPECT_EQ(actions[2], (std::vector<std::string>{"5", "", "1", ""}));
}

// A type nobody knows is not acted on, whatever an earlier message left in the parsed record.
TEST_F(MsgQueueTest, UnknownTypeIsLoggedAndIgnored) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_EQ(registerOverWire(c, "M", "", "TQAA", 3), "TQAA");
  ASSERT_TRUE(c.send(R"({"msg_type": 11, "appid": "TQAA", "log_type": 2})"));
  const std::vector<std::string> unknown = {R"({"msg_type": 99, "appid": "TQAA"})",
                                            R"({"msg_type": 13, "appid": "TQAA"})",
                                            R"({"msg_type": 16, "appid": "TQAA", "log_type": 4})"};
  for (size_t i = 0; i < unknown.size(); ++i) {
    ASSERT_TRUE(c.send(unknown[i]));
    sync(c, "marker" + std::to_string(i));
  }
  EXPECT_TRUE(facade->isRegistered("TQAA"));  // no stop event slipped through
  facade.reset();
  EXPECT_EQ(raw().count("EventTbl"), 2);  // the registration's start and the type-11 event
  for (int type : {99, 13, 16}) {
    EXPECT_EQ(logCount(3, "Log message with unknown msg_type [" + std::to_string(type) + "] from client [1] ignored."),
              1)
        << type;
  }
}

TEST_F(MsgQueueTest, MalformedMessageChangesNothing) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_EQ(registerOverWire(c, "M", "", "TQAA", 3), "TQAA");
  ASSERT_TRUE(c.send(R"({"msg_type": 15, "appid": "TQAA", "log_type": 0, "actname": "T3Blbg=="})"));
  sync(c, "after");
  facade.reset();
  EXPECT_FALSE(raw().tableExists("TQAA"));
  EXPECT_TRUE(logContains("Parse Log Message Error: "));
}

// An empty text stands for a client that has gone: its number is removed, nothing else happens.
TEST_F(MsgQueueTest, EmptyTextRemovesTheConnection) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  sync(c, "first");
  ASSERT_EQ(facade->msgQueue()->server()->connectionCount(), 1u);
  facade->msgQueue()->pushMsgNode("", 1);
  ASSERT_TRUE(ovltest::waitFor([&] { return facade->msgQueue()->server()->connectionCount() == 0; }));
  facade.reset();
  EXPECT_EQ(logCount(2, "DEL Sock [1] from Sock NO. map"), 1);
  EXPECT_EQ(raw().count("EventTbl"), 0);
}

TEST_F(MsgQueueTest, MessagesQueuedAtStopAreAllHandled) {
  constexpr int kMessages = 3000;
  facade->registerApp("M", "");
  MsgQueue* q = facade->msgQueue();
  for (int i = 0; i < kMessages; ++i) {
    q->pushMsgNode(R"({"msg_type": 15, "appid": "TQAA", "log_type": 0, "actname": "T3Blbg==", "actcount": )" +
                       std::to_string(i) + "}",
                   -1);
  }
  facade.reset();  // at once: most messages are still queued
  auto rows = raw().rows("select count from \"TQAA\" order by id");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(rows[i][0], std::to_string(i));
}

// Standalone queue that never ran its worker: stop still hands every queued message to the owner.
class QueueStopTest : public EngineTest {};

TEST_F(QueueStopTest, StopHandlesMessagesOfAQueueThatNeverStarted) {
  auto facade = std::make_unique<OvDataFilter>();
  facade->registerApp("M", "");
  {
    MsgQueue q;
    q.setOwner(facade.get());
    for (int i = 0; i < 50; ++i) {
      q.pushMsgNode(R"({"msg_type": 14, "appid": "TQAA", "log_type": 0, "actname": "T3Blbg==", "actdata": ""})", -1);
    }
    q.pushMsgNode(R"({"msg_type": 11, "appid": "TQAA", "log_type": 4})", -1);
    EXPECT_EQ(q.pending(), 51u);
    q.stop();
    EXPECT_EQ(q.pending(), 0u);
  }
  EXPECT_FALSE(facade->isRegistered("TQAA"));
  facade.reset();
  EXPECT_EQ(raw().count("TQAA"), 50);
  EXPECT_EQ(raw().count("EventTbl"), 1);
}

// Unreadable messages, which any client may send without end: a line at first, the rest counted in
// a summary once the queue has been idle a wait period, while it runs.
TEST_F(EngineTest, UnreadableMessagesAreCountedOnceTheQueueIsIdle) {
  ZEL::ServerSettings s;
  s.basePort = static_cast<std::uint16_t>(ovltest::freePort());
  s.portStep = 1;
  s.logInterval = std::chrono::hours(1);
  s.logBurst = 1;
  MsgQueue q(s, 100ms);
  q.start();
  ASSERT_GT(q.server()->port(), 0);
  {
    Client c(q.server()->port());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.send(R"({"msg_type": oops})"));
  }
  ASSERT_TRUE(ovltest::waitFor([&] { return logContains("Parse Log Message Error: 4 more lines not written one by one."); }))
      << log();
  EXPECT_EQ(logCount(4, "Parse Log Message Error: <unspecified file>(1): expected value; the message: {\"msg_type\": oops}"), 1);
  q.stop();
}

// A queue whose worker waits at a gate before each message, as one stuck on a slow database would.
class GatedQueue : public MsgQueue {
 public:
  GatedQueue(const ZEL::ServerSettings& s, std::size_t maxQueued) : MsgQueue(s, kWaitPeriod, maxQueued) {}
  ~GatedQueue() override {
    open();
    stop();
  }
  void processMsgNode(const std::string& text, std::int32_t) override {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return open_; });
    handled_.push_back(text);
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  std::vector<std::string> handled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
  std::vector<std::string> handled_;
};

// A flood of heartbeats while the worker is held: the queue stays bounded (the server stops
// reading and TCP pushes back), and once the worker goes on every message is handled, in order.
TEST_F(EngineTest, AFloodIsHeldBackByTheBoundAndNothingIsLost) {
  constexpr std::size_t kBound = 50;
  constexpr int kMessages = 20000;
  ZEL::ServerSettings s;
  s.basePort = static_cast<std::uint16_t>(ovltest::freePort());
  s.portStep = 1;
  GatedQueue q(s, kBound);
  q.start();
  const int port = q.server()->port();
  ASSERT_GT(port, 0);
  const std::string pad(1000, 'p');
  auto message = [&](int m) { return R"({"msg_type": 17, "appid": ")" + pad + std::to_string(m) + R"("})"; };
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    Client c(port);
    std::string batch;
    for (int m = 0; m < kMessages; ++m) {
      batch += message(m);
      if (batch.size() > 16000) {
        c.send(batch);
        batch.clear();
      }
    }
    c.send(batch);
    sent = true;
  });
  ASSERT_TRUE(ovltest::waitFor([&] { return q.pending() >= kBound; }));
  // At most what the last read held comes on top of the bound.
  const std::size_t most = kBound + 2047 / message(0).size() + 1;
  EXPECT_FALSE(ovltest::waitFor([&] { return q.pending() > most; }, 500ms));
  EXPECT_FALSE(sent.load());
  q.open();
  sender.join();
  ASSERT_TRUE(ovltest::waitFor([&] { return q.handled().size() == static_cast<std::size_t>(kMessages); }, 30s));
  auto handled = q.handled();
  for (int m = 0; m < kMessages; ++m) ASSERT_EQ(handled[m], message(m)) << m;
}

TEST(Base64Decode, EqualsReadAsAAndCutAtTheFirstZeroByte) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"T3Blbg==", "Open"},
      {"T3BlbgAA", "Open"},
      {"TWE=", "Ma"},
      {"TWFu", "Man"},
      {"TQBB", "M"},          // 'M', 0, 'A': cut at the zero byte
      {"AAAA", ""},
      {"Zm9v++++", "foo\xfb\xef\xbe"},
      {"TWE*", ""},           // outside the alphabet
      {"T3Bl bg==", ""},
      {"w6nDqA==", "\xc3\xa9\xc3\xa8"},  // UTF-8 passes as bytes
      {"TWE", "Ma"},          // no padding: the whole bytes that are there
      {"TW", "M"},
      {"T", ""},              // one character past a group is no byte
      {"TWFuT", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MsgQueue::decodeBase64(c.in), c.out) << c.in;
}

}  // namespace
