// The framing queue: reads cut into documents in order, whatever the boundaries, bounded in length
// and depth, reset per connection; and the worker that runs it.
#include <condition_variable>
#include <mutex>

#include "core/Client.h"
#include "core/MsgQueue.h"
#include "tests/core/core_fixture.h"

using BXNClient::Client;
using BXNClient::ClientObserver;
using BXNClient::DefaultMsgQueue;
using BXNClient::Settings;

namespace {

// The worker's framing step, run on the test's thread.
class Framing : public DefaultMsgQueue {
 public:
  using DefaultMsgQueue::DefaultMsgQueue;
  // Runs the framing step on the calling thread, so every document cut from this read has reached
  // the observer when the call returns. That is why the tests can compare at once, without
  // waiting.
  void chunk(const std::string& bytes) { processMsgNode(bytes); }
  void reset() { resetFraming(); }
};

// Keeps what the client hands to its observers. In the worker test onRecvMsg runs on the queue's
// thread while the test polls get(), so both take the lock and get() returns a copy rather than a
// reference.
class Collector : public ClientObserver {
 public:
  void onRecvMsg(const std::string& msg) override {
    std::lock_guard<std::mutex> g(mu);
    docs.push_back(msg);
    cv.notify_all();
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(mu);
    return docs;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> docs;
};

const std::string A = R"({"msgtype":"105","msgbody":"QQ=="})";
const std::string B = R"({"msgtype":"105","msgbody":"Qg=="})";
// The brace that closes info is not the end of the document. A framer that stopped at the first
// closing brace would cut here.
const std::string N = R"({"msgtype":"105","info":{"k":"v"},"msgbody":"Tg=="})";
// The braces sit inside a string and in closing-first order, so counting them would end the
// document at "a }".
const std::string Q = R"({"msgtype":"105","msgbody":"a } { b"})";

class FramingTest : public CoreTest {
 protected:
  // The base fixture comes up before the observer is attached, and TearDown undoes the two in
  // reverse. The detach matters because seen is declared after client and so is destroyed first:
  // without it the client would still hold a pointer to a dead observer.
  void SetUp() override {
    CoreTest::SetUp();
    client.attachObserver(&seen);
  }
  void TearDown() override {
    client.detachObserver(&seen);
    CoreTest::TearDown();
  }
  // No test here starts this client. It serves as the queue's target, which passes documents on to
  // the attached observer.
  Client client{"127.0.0.1", 1};
  Collector seen;
};

}  // namespace

TEST_F(FramingTest, TableOfReads) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;  // "" between reads of two connections
    std::vector<std::string> docs;
  };
  // One object around 70 arrays makes 71 levels, over the limit of 64. The brackets balance, so
  // the framer can find where the dropped document ends and still deliver what follows it.
  const std::string deep = std::string(70, '[').insert(0, "{\"x\":") + std::string(70, ']') + "}";
  // In the 64 KiB row the first read holds 12 + 40000 = 40012 bytes, still under 65536, and the
  // second read takes the same document over it. The bound therefore has to count across reads,
  // not within one.
  const std::vector<Case> cases = {
      {"one whole document with a line break", {A + "\r\n"}, {A}},
      {"two in one read", {A + B}, {A, B}},
      {"split after the first half", {A.substr(0, 10), A.substr(10)}, {A}},
      {"end of one and start of the next", {A.substr(0, 10), A.substr(10) + B.substr(0, 7), B.substr(7)}, {A, B}},
      {"nested whole with another behind", {N + A}, {N, A}},
      {"nested split between its last two braces, another behind", {N.substr(0, N.size() - 1), "}" + A}, {N, A}},
      {"braces inside strings", {Q + A}, {Q, A}},
      {"white space only", {" \r\n\t "}, {}},
      {"bytes after a zero byte in the read", {A + std::string(1, '\0') + B}, {A, B}},
      {"a zero byte breaks the document it is in", {A.substr(0, 9) + std::string(1, '\0') + B}, {B}},
      {"garbage then a document", {"garbage ]] not json", A}, {A}},
      {"garbage glued to a document", {"xx}}" + A}, {A}},
      {"deeper than 64 levels, then a document", {deep + A}, {A}},
      {"longer than 64 KiB, then a document",
       {"{\"msgbody\":\"" + std::string(40000, 'x'), std::string(40000, 'x') + "\"}" + A}, {A}},
      {"an unfinished document of the last connection", {A.substr(0, 12), "", A.substr(12) + B}, {B}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No lock is needed, since the framing below runs on this thread and nothing else touches the
    // list.
    seen.docs.clear();
    Framing framing;
    framing.setTarget(&client);
    for (const auto& r : c.reads) {
      if (r.empty()) {
        // Stands for a new connection. In the last row the first 12 bytes of A are forgotten here,
        // so the rest of A arrives without its start and counts as garbage, leaving only B.
        framing.reset();
      } else {
        framing.chunk(r);
      }
    }
    EXPECT_EQ(seen.get(), c.docs);
  }
}

TEST_F(FramingTest, DroppedDocumentsAreLoggedAsErrors) {
  Framing framing;
  framing.setTarget(&client);
  // 100000 levels in a single read, far past the limit. The document behind it must still come
  // out.
  framing.chunk(std::string(100000, '{') + std::string(100000, '}') + A);
  framing.chunk("{\"msgbody\":\"" + std::string(70000, 'x') + "\"}" + B);
  EXPECT_EQ(seen.get(), (std::vector<std::string>{A, B}));
  const std::string log = logText();
  EXPECT_NE(log.find("Dropped a document nested deeper than 64 levels"), std::string::npos);
  EXPECT_NE(log.find("Dropped a document longer than 65536 bytes"), std::string::npos);
  // An entry's header starts with its level in brackets, so this looks for an entry of level 4.
  EXPECT_NE(log.find("[4]"), std::string::npos);
  EXPECT_NE(log.find("Process socket received sticky msg Done."), std::string::npos);
}

TEST_F(FramingTest, WholeReadsAndStickyReadsSayWhichTheyWere) {
  Framing framing;
  framing.setTarget(&client);
  framing.chunk(A + "\n");
  // The log grows through the test, so the absence of the sticky entry has to be checked before
  // the glued read below writes one.
  EXPECT_NE(logText().find("Process socket recviced msg, len="), std::string::npos);
  EXPECT_EQ(logText().find("Parsed sticky msg"), std::string::npos);
  framing.chunk(A + B);
  EXPECT_NE(logText().find("Start process recviced sticky msg, len="), std::string::npos);
  EXPECT_NE(logText().find("Parsed sticky msg, len="), std::string::npos);
  // The count runs over both reads: one document from the first and two from the second.
  EXPECT_EQ(framing.dispatched(), 3);
}

TEST_F(FramingTest, TheWorkerDeliversInOrderAndStopsWithoutLeavingAThread) {
  Settings s;
  s.queueChunks = 4;  // pushers wait for room
  DefaultMsgQueue idle(s);
  idle.stop();  // never started: returns at once

  DefaultMsgQueue queue(s);
  queue.setTarget(&client);
  queue.start();
  std::vector<std::string> expected;
  // Odd numbers go in whole, even ones in two pieces cut after three bytes. That makes 300 pushes
  // for 200 documents through room for 4, so the test covers waiting pushers and joining across
  // chunks together.
  for (int i = 0; i < 200; ++i) {
    const std::string doc = "{\"n\":\"" + std::to_string(i) + "\"}";
    expected.push_back(doc);
    ASSERT_TRUE(queue.pushRecvMsg(i % 2 ? doc : doc.substr(0, 3)));
    if (i % 2 == 0) {
      ASSERT_TRUE(queue.pushRecvMsg(doc.substr(3)));
    }
  }
  ASSERT_TRUE(ovltest::waitFor([&] { return seen.get().size() == expected.size(); }));
  EXPECT_EQ(seen.get(), expected);
  queue.stop();
  EXPECT_FALSE(queue.pushRecvMsg(A)) << "a stopped queue takes nothing";
  queue.start();  // a queue starts again after a stop
  ASSERT_TRUE(queue.pushRecvMsg(B));
  // The list still holds the first 200 documents, so the one pushed after the restart is number
  // 201 and must be the last.
  ASSERT_TRUE(ovltest::waitFor([&] { return seen.get().size() == expected.size() + 1; }));
  EXPECT_EQ(seen.get().back(), B);
  EXPECT_NE(logText().find("Exit from msg work thread"), std::string::npos);
}
