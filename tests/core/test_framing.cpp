// The framing queue: reads cut into documents in order, whatever the boundaries, bounded in length
// and depth, reset per connection; and the worker that runs it.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>  // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>

#include "core/Client.h"
#include "core/MsgQueue.h"
#include "platform/core/loopback.h"
#include "tests/core/core_fixture.h"
#include "tests/harness/sockets.h"

using BXNClient::Client;
using BXNClient::ClientObserver;
using BXNClient::DefaultClient;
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

// Whether this system tells who holds the other end of a loopback connection, which the client asks
// before it reads: wine's TCP table names no process, so there every listener is refused.
bool loopbackOwnersKnown() {
  std::uint16_t port = 0;
  const int listener = ovltest::listenLoopback(1, port);
  if (listener < 0) return false;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  const bool known = !ec && ovl::platform::loopbackPeerOwner(static_cast<int>(socket.native_handle())).has_value();
  ovltest::closeSocket(listener);
  return known;
}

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

// A loopback server that writes the reads to the client that connects, "" closing the connection
// and taking the next one for the reads after it, and then the last document. It ends once the
// client has gone.
class ReadsServer {
 public:
  ReadsServer(std::vector<std::string> reads, std::string last) {
    listen_ = ovltest::listenLoopback(4, port);
    thread_ = std::thread([this, reads = std::move(reads), last = std::move(last)] {
      int c = ::accept(listen_, nullptr, nullptr);
      for (const auto& r : reads) {
        if (c < 0) return;
        if (r.empty()) {
          ovltest::closeSocket(c);
          c = ::accept(listen_, nullptr, nullptr);
        } else {
          sendAll(c, r);
        }
      }
      if (c < 0) return;
      sendAll(c, last);
      {
        std::lock_guard<std::mutex> g(mu_);
        conn_ = c;
      }
      char b;
      while (::recv(c, &b, 1, 0) > 0) {
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        conn_ = -1;
      }
      ovltest::closeSocket(c);
    });
  }
  ~ReadsServer() {
    ovltest::shutdownSocket(listen_);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (conn_ >= 0) ovltest::shutdownSocket(conn_);
    }
    thread_.join();
    ovltest::closeSocket(listen_);
  }
  std::uint16_t port = 0;

 private:
  static void sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const long n = ovltest::sendSome(fd, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  int listen_ = -1;
  std::mutex mu_;
  int conn_ = -1;
  std::thread thread_;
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
  const std::string deep = std::string(70, '[').insert(0, "{\"x\":") + std::string(70, ']') + "}";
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
  // The framing step on its own, the reads cut exactly as listed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.docs.clear();
    Framing framing;
    framing.setTarget(&client);
    for (const auto& r : c.reads) {
      if (r.empty()) {
        framing.reset();
      } else {
        framing.chunk(r);
      }
    }
    EXPECT_EQ(seen.get(), c.docs);
  }
  // The same bytes through a client on loopback, whose reconnect is what resets the framing; a last
  // document marks the end of each case.
  if (!loopbackOwnersKnown()) GTEST_SKIP() << "this system does not tell the owner of a loopback peer";
  const std::string end = R"({"msgtype":"105","msgbody":"RU5E"})";
  Settings s;
  s.retryInterval = std::chrono::milliseconds(20);
  s.connectPause = std::chrono::milliseconds(20);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("client: ") + c.name);
    Collector got;
    ReadsServer server(c.reads, end);
    DefaultClient reader("127.0.0.1", server.port, s);
    reader.attachObserver(&got);
    reader.start();
    EXPECT_TRUE(ovltest::waitFor([&] {
      const auto docs = got.get();
      return !docs.empty() && docs.back() == end;
    }));
    reader.stop();
    reader.detachObserver(&got);
    std::vector<std::string> docs = got.get();
    if (!docs.empty() && docs.back() == end) docs.pop_back();
    EXPECT_EQ(docs, c.docs);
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
