/*
 * Drives a running ZEL::Server over real loopback sockets and judges it by the texts its owner
 * receives, the bytes clients get back, the port stored in the registry and the lines in the
 * service log. The fixture finds a free series of ports, and a test starts its server there. Bytes
 * a client sends come out at the owner as whole messages paired with the connection's number, an
 * empty text marks the end of a connection, and sendToClient uses that same number for the way
 * back. The server works alongside the test thread, so a test first waits for a count or a
 * condition and then looks at items, numbers or log lines. Waiting for one client's message before
 * the next client connects is also what makes the connection numbers predictable.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logserver/LogMessage.h"
#include "logserver/Server.h"
#include "platform/registry/registry.h"
#include "tests/harness/registry_values.h"
#include "tests/logserver/logsrv_fixture.h"

namespace {

using logsrvtest::blockPort;
using logsrvtest::Client;
using logsrvtest::freeSeries;
using logsrvtest::RecordingOwner;
using logsrvtest::settingsAt;
using ovltest::waitFor;
using namespace std::string_literals;

// An absent value and a stored 0 both come back as 0, so a result of 0 stands for "no port
// published" in the tests below.
DWORD registeredPort() {
  return ovltest::regDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", "port").value_or(0);
}

// The fixed part is 26 characters long, so the text has 26 plus the length of appid: "two" gives
// 29. The appid goes in unescaped; a quote in it would end the JSON string early.
std::string heartbeat(const std::string& appid) {
  return R"({"msg_type":17,"appid":")" + appid + R"("})";
}

// The owner is a member while the servers are locals of the test bodies, so a server is destroyed
// before the owner whose address it was given.
class ServerTest : public logsrvtest::LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // The ports tried lie two apart: base_, base_ + 2 and base_ + 4. Tests that block or expect a
    // port have to count in the same steps.
    base_ = freeSeries(3);
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with
    // base_ still at -1.
    ASSERT_GT(base_, 0);
  }
  // A started server on a free series with the given changes to the settings.
  std::unique_ptr<ZEL::Server> startServer(ZEL::ServerSettings s) {
    // The server gets a plain pointer to owner_ and a copy of nothing else that the test keeps;
    // start() has returned before the caller sees the server, so port() can be read at once.
    auto server = std::make_unique<ZEL::Server>(&owner_, s);
    server->start();
    return server;
  }
  std::unique_ptr<ZEL::Server> startServer() { return startServer(settingsAt(base_)); }

  int base_ = -1;
  RecordingOwner owner_;
};

// --- ports and the registry ---------------------------------------------------------------

TEST_F(ServerTest, SkipsPortsTakenByListenersThatForbidReuseAndPublishesThePort) {
  // With the first and second port of the series held, the third try is the first that can
  // succeed: base_ fails, base_ + 2 fails, base_ + 4 is taken.
  int b1 = blockPort(base_), b2 = blockPort(base_ + 2);
  ASSERT_GE(b1, 0);
  ASSERT_GE(b2, 0);
  auto server = startServer();
  EXPECT_EQ(server->port(), base_ + 4);
  EXPECT_EQ(registeredPort(), static_cast<DWORD>(base_ + 4));
  // A taken port is no error: one line at level 2 names each port skipped, one the port taken.
  EXPECT_EQ(logCount("Acceptor: "), 0u);
  EXPECT_EQ(logCount("Port " + std::to_string(base_) + " is in use, skipped."), 1u);
  EXPECT_EQ(logCount("Port " + std::to_string(base_ + 2) + " is in use, skipped."), 1u);
  // The total guards against a skip line for some further port, which the two counts by port
  // number would not notice.
  EXPECT_EQ(logCount(" is in use, skipped."), 2u);
  EXPECT_TRUE(logHas(2, "Port " + std::to_string(base_) + " is in use, skipped.")) << log();
  EXPECT_TRUE(logHas(2, "Local Server listens on 127.0.0.1:" + std::to_string(base_ + 4) + ".")) << log();
  EXPECT_EQ(errorCount(), 0u) << log();
  EXPECT_EQ(logCount("Local Server listens on 127.0.0.1:" + std::to_string(base_ + 4) + "."), 1u);
  EXPECT_EQ(logCount("Local Server started."), 1u);
  Client c(base_ + 4);
  EXPECT_TRUE(c.connected());
  ::close(b1);
  ::close(b2);
}

// Start may fail to find a port and still leave a usable object: port() is 0, nothing is
// published, sends return -1, and a later start() tries the series afresh.
TEST_F(ServerTest, NoServerWhenEveryPortIsTakenUntilTheNextStart) {
  auto s = settingsAt(base_);
  s.portTries = 3;
  std::vector<int> blockers;
  // Three tries cover exactly base_, base_ + 2 and base_ + 4, so blocking these three leaves the
  // server nothing to take.
  for (int i = 0; i < 3; ++i) blockers.push_back(blockPort(base_ + 2 * i));
  for (int fd : blockers) ASSERT_GE(fd, 0);
  auto server = startServer(s);
  EXPECT_EQ(server->port(), 0);
  EXPECT_EQ(registeredPort(), 0u);
  EXPECT_EQ(logCount("Create Acceptor failed after 3 tries"), 1u);
  EXPECT_EQ(logCount(" is in use, skipped."), 3u);
  EXPECT_EQ(logCount("Local Server listens on"), 0u);
  EXPECT_EQ(server->sendToClient(1, "x"), -1);

  ::close(blockers[1]);
  // The middle port is the one set free, so the second start has to skip base_ again and must stop
  // at base_ + 2 without reaching the third port, which is still blocked.
  server->start();
  EXPECT_EQ(server->port(), base_ + 2);
  EXPECT_EQ(registeredPort(), static_cast<DWORD>(base_ + 2));
  ::close(blockers[0]);
  ::close(blockers[2]);
}

TEST_F(ServerTest, ListensOnLoopbackOnly) {
  // Another address of this machine must not reach the server.
  std::string other;
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  // The search ends at the first fitting address, since other is no longer empty then.
  for (ifaddrs* i = list; i != nullptr && other.empty(); i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so the pointer is checked before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    other = text;
  }
  ::freeifaddrs(list);
  if (other.empty()) GTEST_SKIP() << "no IPv4 address besides loopback";
  auto server = startServer();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->port());
  ::inet_pton(AF_INET, other.c_str(), &a.sin_addr);
  // The connect has to fail on the very port that accepts a loopback client two lines further on;
  // the second check shows that the address made the difference and not a server that was down.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << other;
  ::close(fd);
  EXPECT_TRUE(Client(server->port()).connected());
}

// --- connections -------------------------------------------------------------------------

TEST_F(ServerTest, NumbersConnectionsAndHandsOverWhatTheyRead) {
  auto server = startServer();
  // 26 fixed characters and 34 letters make 60; the assertion below holds the sum in place should
  // the format change.
  std::string sixty = R"({"msg_type":17,"appid":")" + std::string(34, 'a') + R"("})";
  ASSERT_EQ(sixty.size(), 60u);
  Client c1(server->port());
  ASSERT_TRUE(c1.send(sixty));
  // The second client connects after the first one's message has arrived, which settles that they
  // are numbers 1 and 2.
  ASSERT_TRUE(owner_.waitCount(1));
  Client c2(server->port());
  ASSERT_TRUE(c2.send(heartbeat("two")));
  ASSERT_TRUE(owner_.waitCount(2));
  auto items = owner_.items();
  EXPECT_EQ(items[0], std::make_pair(sixty, 1));
  EXPECT_EQ(items[1], std::make_pair(heartbeat("two"), 2));
  // A connection's one line is written when it ends: none while it is open.
  EXPECT_EQ(logCount("local client"), 0u);
  // Reads are not logged one by one either.
  EXPECT_EQ(logCount("bytes from local client."), 0u);
  EXPECT_EQ(server->connectionCount(), 2u);
}

// The end of a connection reaches the owner as an ordinary item with an empty text, after its
// messages. By then the server has already dropped the number, so removing it again must neither
// fail nor write a second DEL line.
TEST_F(ServerTest, DisconnectHandsOverAnEmptyTextAndForgetsTheNumberOnce) {
  auto server = startServer();
  Client c1(server->port());
  ASSERT_TRUE(c1.send(heartbeat("a")));
  ASSERT_TRUE(owner_.waitCount(1));
  c1.close();
  ASSERT_TRUE(owner_.waitCount(2));
  EXPECT_EQ(owner_.items()[1], std::make_pair(std::string(), 1));
  EXPECT_EQ(server->connectionCount(), 0u);
  // The queue then removes the number too, as it does for every empty text.
  server->removeSocket(1);
  EXPECT_EQ(logCount("DEL Sock [1] from Sock NO. map"), 1u);
  // An orderly close is no error.
  EXPECT_EQ(logCount("local client disconnected: "), 1u);
  EXPECT_EQ(errorCount(), 0u);
  // The number of an ended connection is as unknown as one that was never given out, and the send
  // reports it with -1.
  EXPECT_EQ(server->sendToClient(1, "late"), -1);
}

// A fragment without its closing brace is still handed over when the peer closes, as a text of its
// own ahead of the empty one. The owner can thus reject it, which it could not do if the bytes
// were dropped silently.
TEST_F(ServerTest, UnfinishedMessageAtDisconnectIsRejectedBeforeTheEnd) {
  auto server = startServer();
  Client c(server->port());
  ASSERT_TRUE(c.send(R"({"msg_type":17,"app)"));
  c.close();
  ASSERT_TRUE(owner_.waitCount(2));
  auto items = owner_.items();
  EXPECT_EQ(items[0], std::make_pair(std::string(R"({"msg_type":17,"app)"), 1));
  EXPECT_EQ(items[1], std::make_pair(std::string(), 1));
}

TEST_F(ServerTest, SendToClientDeliversTheReplyOnItsConnection) {
  auto server = startServer();
  Client c1(server->port()), c2(server->port());
  ASSERT_TRUE(c1.send(heartbeat("a")));
  ASSERT_TRUE(owner_.waitCount(1));
  ASSERT_TRUE(c2.send(heartbeat("b")));
  ASSERT_TRUE(owner_.waitCount(2));
  const std::string reply = ZEL::buildAppIdReply("TQAA");
  // Both clients connect before either has sent, so the number is taken from the item and not
  // assumed. The waits fix the order of the items: the second one belongs to c2.
  int to = owner_.items()[1].second;
  EXPECT_EQ(server->sendToClient(to, reply), static_cast<int>(reply.size()));
  EXPECT_EQ(c2.receive(reply.size()), reply);
  // The reply can reach the client before its log line is written, hence a wait here where a plain
  // comparison might come too early.
  EXPECT_TRUE(waitFor([&] {
    return logCount("Send sync msg to Client, socketNo=" + std::to_string(to) +
                    ", len=" + std::to_string(reply.size())) == 1u;
  }));
}

// Negative numbers are turned away without a log line, while 0 and positive unknown numbers leave
// one each. All of them return -1.
TEST_F(ServerTest, SendToClientRefusesNumbersItDoesNotKnow) {
  auto server = startServer();
  struct Case {
    int number;
    bool logged;
  } cases[] = {{-1, false}, {-7, false}, {0, true}, {99, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(server->sendToClient(c.number, "x"), -1);
    EXPECT_EQ(logCount("Can't find socket Id, " + std::to_string(c.number)), c.logged ? 1u : 0u);
  }
}

// Replies are queued and written by the server thread: the caller never waits for a client that
// does not read, and that client's connection is closed once its replies back up.
TEST_F(ServerTest, AReplyThePeerNeverTakesFailsAndEndsThatConnectionOnly) {
  auto s = settingsAt(base_);
  // The bound is 16384 bytes, so the single reply of 16385 bytes below is over it by one.
  s.maxReplyBytes = 16 * 1024;
  auto server = startServer(s);
  Client stuck(server->port()), other(server->port());
  // A small receive buffer on the client's side lets the kernel take less on behalf of a client
  // that does not read, so replies back up sooner.
  int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stuck.send(heartbeat("stuck")));
  ASSERT_TRUE(other.send(heartbeat("other")));
  ASSERT_TRUE(owner_.waitCount(2));
  int stuckNo = 0, otherNo = 0;
  // Both messages may arrive in either order; the text tells whose number it is. The conditional
  // yields the variable itself, which is then assigned to.
  for (const auto& [text, no] : owner_.items()) (text == heartbeat("stuck") ? stuckNo : otherNo) = no;
  // One reply over the bound is refused at once and ends the connection.
  EXPECT_EQ(server->sendToClient(stuckNo, std::string(16 * 1024 + 1, 'x')), -1);
  EXPECT_EQ(logCount("Send to local client, replies backed up"), 1u);
  // Two texts belong to this connection when it is over: its heartbeat and the empty one.
  ASSERT_TRUE(waitFor([&] { return owner_.textsOf(stuckNo).size() == 2; }));
  EXPECT_EQ(owner_.textsOf(stuckNo).back(), "");
  EXPECT_EQ(server->sendToClient(otherNo, "ok"), 2);
  EXPECT_EQ(other.receive(2), "ok");

  // Many small replies to a client that never reads: queued until the kernel's buffers and the
  // queue are full, then the connection goes; the other client is answered throughout.
  Client slow(server->port());
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(slow.send(heartbeat("slow")));
  // The fourth item is the slow client's heartbeat, after two heartbeats and the empty text of the
  // stuck connection, so the last item carries the slow client's number.
  ASSERT_TRUE(waitFor([&] { return owner_.items().size() == 4; }));
  const int slowNo = owner_.items().back().second;
  const std::string chunk(4096, 'r');
  int accepted = 0;
  // The loop ends at the first refused send. Its cap of 100000 chunks of 4096 bytes, about 400 MB,
  // keeps the test finite if the queue were unbounded, and reaching the cap fails the check below.
  for (int i = 0; i < 100000 && server->sendToClient(slowNo, chunk) > 0; ++i) ++accepted;
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 100000);
  EXPECT_EQ(server->sendToClient(otherNo, "still"), 5);
  EXPECT_EQ(other.receive(5), "still");
  ASSERT_TRUE(waitFor([&] { return owner_.textsOf(slowNo).size() == 2; }));
  // One connection is left: stuck and slow have both been ended by their own backlog, and other
  // has outlived them.
  EXPECT_EQ(server->connectionCount(), 1u);
}

// An owner that is full from `room` texts on, until it is opened.
class GateOwner : public RecordingOwner {
 public:
  explicit GateOwner(std::size_t room) : room_(room) {}
  // With room_ at 10 this is true for 0 to 9 recorded texts and false from the tenth on. Once
  // open_ is set the count no longer matters.
  bool hasRoom() override {
    asked_ = true;
    return open_ || items().size() < room_;
  }
  void open() { open_ = true; }
  bool asked() const { return asked_; }

 private:
  const std::size_t room_;
  // Atomic because the test thread opens the gate while the running server may be asking
  // hasRoom().
  std::atomic<bool> open_{false}, asked_{false};
};

// Back pressure is shown from both ends: the owner stops receiving shortly after its tenth text,
// and the sending thread gets stuck because the kernel's buffers are full. After the gate opens,
// all 20000 messages must arrive whole and in order.
TEST_F(ServerTest, AFullOwnerStopsTheReadingUntilItHasRoomAndNothingIsLost) {
  GateOwner gate(10);
  auto server = std::make_unique<ZEL::Server>(&gate, settingsAt(base_));
  server->start();
  // 20 MB: more than the kernel's buffers hold, so the sender has to wait for the reader.
  constexpr int kMessages = 20000;
  const std::string pad(1000, 'p');
  // The running number at the end makes each message distinct, so a lost, doubled or swapped one
  // shows up in the comparison by index. message(0) is 26 + 1000 + 1 = 1027 bytes.
  auto message = [&](int m) { return heartbeat(pad + std::to_string(m)); };
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    Client c(server->port());
    std::string batch;
    for (int m = 0; m < kMessages; ++m) {
      batch += message(m);
      // Messages are 1027 to 1031 bytes long, so a batch passes 8000 with its eighth message and
      // is sent then. The rest goes out after the loop.
      if (batch.size() > 8000) {
        c.send(batch);
        batch.clear();
      }
    }
    c.send(batch);
    sent = true;
    c.receive(1);  // holds the connection until the server closes it
  });
  ASSERT_TRUE(gate.waitCount(10));
  // What one read held may still arrive, but no further read is made: the sender is pushed back.
  EXPECT_FALSE(gate.waitCount(10 + 2047 / message(0).size() + 2, std::chrono::milliseconds(500)));
  // The flag is set after the last send returned, so it is still false while the sender is held
  // up.
  EXPECT_FALSE(sent.load());
  // The gate opens before the server is told to resume; the other way round, the server could ask
  // again, find the owner still full and stop once more.
  gate.open();
  server->resumeReading();
  ASSERT_TRUE(gate.waitCount(kMessages, std::chrono::seconds(30)));
  auto texts = gate.textsOf(1);
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kMessages));
  for (int m = 0; m < kMessages; ++m) ASSERT_EQ(texts[m], message(m)) << m;
  // Stopping closes the connection and so ends the sender's last receive. Only then can the join
  // return, which is why it comes second.
  server->stop();
  sender.join();
}

TEST_F(ServerTest, ConnectionsAreBoundedAndTheOnesOverTheBoundRefused) {
  auto s = settingsAt(base_);
  s.maxConnections = 3;
  auto server = startServer(s);
  EXPECT_EQ(server->connectionLimit(), 3u);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 1; i <= 3; ++i) {
    clients.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(clients.back()->send(heartbeat(std::to_string(i))));
    // Waiting for each message makes sure that the connection is counted before the next client
    // arrives, so the three places are surely taken when the loop ends.
    ASSERT_TRUE(owner_.waitCount(static_cast<std::size_t>(i)));
  }
  for (int i = 0; i < 2; ++i) {
    Client over(server->port());
    EXPECT_TRUE(over.closedByPeer());
  }
  // Two clients were turned away, yet the line appears once: it reports that the bound was
  // reached, not the single refusal.
  EXPECT_EQ(logCount("Local clients up to 3: further connections are refused."), 1u);
  EXPECT_EQ(server->connectionCount(), 3u);
  clients[0]->close();
  // The server learns of the close in its own time. Connecting before the count has dropped to 2
  // would risk another refusal.
  ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 2u; }));
  Client again(server->port());
  ASSERT_TRUE(again.send(heartbeat("again")));
  ASSERT_TRUE(waitFor([&] { return !owner_.textsOf(5).empty() || !owner_.textsOf(4).empty(); }));
  // The number given to the newcomer is not taken for granted; the reply goes to whatever number
  // came with the last item.
  const int no = owner_.items().back().second;
  EXPECT_EQ(server->sendToClient(no, "ok"), 2);
  EXPECT_EQ(again.receive(2), "ok");
}

TEST_F(ServerTest, TheConnectionBoundStaysBelowTheDescriptorLimit) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  auto s = settingsAt(base_);
  // 2^30 connections are far more than the usual descriptor limit, so the limit and not the
  // setting decides. With a soft limit of 1024 and a reserve of 24, for example, 1000 connections
  // would be allowed.
  s.maxConnections = 1u << 30;
  auto server = startServer(s);
  EXPECT_EQ(server->connectionLimit(), static_cast<std::size_t>(rl.rlim_cur) - s.reservedDescriptors);
}

// Out of descriptors, accept fails at once again and again: it is logged once and retried after
// a pause, and the waiting clients are served once descriptors are free.
TEST_F(ServerTest, AcceptErrorsAreLoggedOnceAndRetriedAfterAPause) {
  auto s = settingsAt(base_);
  s.reservedDescriptors = 0;
  auto server = startServer(s);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> waiting;
  // These sockets exist before the shortage, because connecting them later needs no new descriptor
  // while creating them would.
  for (int i = 0; i < 5; ++i) waiting.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The log is read through a descriptor taken now: none is free later.
  const int logFd = ::open(serviceLog().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(logFd, 0);
  auto acceptErrors = [&] {
    std::string text;
    char buf[65536];
    // pread takes its own offset and leaves the file position alone, so each call reads the log
    // from the start again through the one descriptor.
    for (ssize_t n, at = 0; (n = ::pread(logFd, buf, sizeof buf, at)) > 0; at += n) text.append(buf, n);
    return countIn(text, "accept error: ");
  };
  rlimit low = saved;
  // The lower soft limit keeps the filler loop short. It stops new descriptors from 256 up but
  // closes none that are already open.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // Opens until it fails, which leaves the process, and with it the server's accept, without a
  // free descriptor.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server->port());
  // The kernel completes these connections in the listen queue, so connect succeeds although the
  // server cannot accept them yet.
  for (int fd : waiting) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The outcome is kept and asserted after the filler is closed, so a failure does not leave the
  // test with the descriptors still used up.
  const bool failed = waitFor([&] { return acceptErrors() >= 1; });
  // Give a spinning accept loop the time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : filler) ::close(fd);
  ::close(logFd);
  ASSERT_TRUE(failed);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : waiting) {
    const std::string hb = heartbeat("waited");
    EXPECT_EQ(::send(fd, hb.data(), hb.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hb.size()));
  }
  // All five clients that waited in the queue are served in the end, so the failed accepts have
  // cost none of them its connection.
  ASSERT_TRUE(owner_.waitCount(5));
  EXPECT_EQ(logCount("accept error: "), 1u);
  for (int fd : waiting) ::close(fd);
}

// Stop clears the registry value when it still holds the server's own port. The second half
// overwrites it with 4242, as another server would, and expects stop to leave that number alone.
TEST_F(ServerTest, StopRemovesThePublishedPortUnlessAnotherServerHasPublishedItsOwn) {
  auto server = startServer();
  const DWORD port = server->port();
  EXPECT_EQ(registeredPort(), port);
  server->stop();
  EXPECT_EQ(registeredPort(), 0u);
  server->start();
  EXPECT_EQ(registeredPort(), port);
  {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", 0, KEY_READ | KEY_WRITE, &key),
              ERROR_SUCCESS);
    const DWORD other = 4242;
    ASSERT_EQ(RegSetValueExA(key, "port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&other), sizeof other),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  server->stop();
  EXPECT_EQ(registeredPort(), 4242u);
}

// Removal from the owner's side differs from a disconnect: the server closes the connection and
// hands over no empty text, so the item count stays at 1. Bytes sent after the removal are not
// handed over either.
TEST_F(ServerTest, ARemovedConnectionIsServedNoMore) {
  auto server = startServer();
  Client c(server->port());
  ASSERT_TRUE(c.send(heartbeat("a")));
  ASSERT_TRUE(owner_.waitCount(1));
  server->removeSocket(1);
  EXPECT_EQ(logCount("DEL Sock [1] from Sock NO. map"), 1u);
  ASSERT_TRUE(c.send(heartbeat("b")));
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(owner_.items().size(), 1u);
  // Forgetting an unknown number is silent.
  server->removeSocket(42);
  EXPECT_EQ(logCount("DEL Sock [42]"), 0u);
}

// However many connections come and go, each has one line, written when it ends: how it ended and
// what it carried, under the number it had.
TEST_F(ServerTest, EachConnectionHasOneLineWrittenWhenItEnds) {
  auto server = startServer();
  const std::string two = heartbeat("x") + heartbeat("y");
  for (int i = 1; i <= 4; ++i) {
    Client c(server->port());
    ASSERT_TRUE(c.send(two));
    // A round adds three items, two messages and the empty text. Round 2 therefore waits for 5
    // items before closing and for 6 after it.
    ASSERT_TRUE(owner_.waitCount(3u * i - 1));
    c.close();
    ASSERT_TRUE(owner_.waitCount(3u * i));
    EXPECT_EQ(owner_.items().back(), std::make_pair(std::string(), i));
  }
  EXPECT_EQ(logCount("local client"), 4u);
  for (int i = 1; i <= 4; ++i) {
    // The whole beginning of the line is compared, numbers included: 2 messages and 54 bytes, as
    // each of the two heartbeats is 27 long.
    const std::string line = "local client disconnected: End of file; DEL Sock [" + std::to_string(i) +
                             "] from Sock NO. map (user 0, 2 messages, " + std::to_string(two.size()) + " bytes, ";
    EXPECT_TRUE(logHasPrefix(2, line)) << line << "\n" << log();
  }
}

// A stop ends the connections from the server's side and tells the owner nothing about them. The
// count of numbers belongs to one run: after a restart the first client is number 1 again,
// although 1 and 2 were used before.
TEST_F(ServerTest, StopDropsEveryConnectionAndARestartNumbersFromOneAgain) {
  auto server = startServer();
  int first = server->port();
  Client c1(first), c2(first);
  ASSERT_TRUE(c1.send(heartbeat("a")));
  ASSERT_TRUE(c2.send(heartbeat("b")));
  ASSERT_TRUE(owner_.waitCount(2));
  server->stop();
  EXPECT_EQ(server->port(), 0);
  EXPECT_EQ(server->connectionCount(), 0u);
  EXPECT_TRUE(c1.closedByPeer());
  EXPECT_TRUE(c2.closedByPeer());
  EXPECT_EQ(logCount("Clear Sock NO. map done."), 1u);
  EXPECT_FALSE(Client(first).connected());
  // Nothing more came from the stop itself.
  EXPECT_EQ(owner_.items().size(), 2u);

  server->start();
  ASSERT_EQ(server->port(), first);  // the series is tried again from its start
  Client c3(server->port());
  ASSERT_TRUE(c3.send(heartbeat("c")));
  ASSERT_TRUE(owner_.waitCount(3));
  EXPECT_EQ(owner_.items()[2], std::make_pair(heartbeat("c"), 1));
  EXPECT_EQ(logCount("Local Server started."), 2u);
}

TEST_F(ServerTest, StartTwiceIsOneServerAndTheDestructorStopsIt) {
  // Declared outside the block so that the port can still be tried after the destructor has run.
  int port;
  {
    auto server = startServer();
    port = server->port();
    server->start();
    EXPECT_EQ(server->port(), port);
    EXPECT_EQ(logCount("Local Server started."), 1u);
    Client idle(port);
    // The idle client must be known to the server before the block ends; otherwise the destructor
    // might run with no connection to deal with.
    ASSERT_TRUE(waitFor([&] { return server->connectionCount() == 1; }));
  }
  EXPECT_FALSE(Client(port).connected());
}

// --- users, idle connections and the lines clients cause ------------------------------------

// The numbers that follow `before` in the lines that hold text: what those lines stand for besides
// themselves ("(and 5 more like it ...)", "...: 5 more lines ...").
std::size_t moreIn(const std::string& log, const std::string& text, const std::string& before) {
  std::size_t sum = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    // Log lines end in CR LF. For a last line without it, end is npos and the substring simply
    // runs to the end of the log.
    const auto end = log.find("\r\n", at);
    const std::string line = log.substr(at, end - at);
    // The last occurrence counts, since before may also turn up earlier in the line.
    const auto more = line.rfind(before);
    if (more != std::string::npos && more + before.size() < line.size() &&
        std::isdigit(static_cast<unsigned char>(line[more + before.size()])))
      sum += std::stoul(line.substr(more + before.size()));
  }
  return sum;
}

// Opening connections under other user ids takes root. A skip in SetUp also skips the test body,
// so tests that use ConnectionsAs belong to this fixture.
class UserShareTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  }
};

// One user's connections beyond its share are refused at once, logged once; other users keep
// their own shares, and the others together leave root its reserve.
TEST_F(UserShareTest, AUserGetsItsShareAndNobodyLocksOutRoot) {
  auto s = settingsAt(base_);
  s.maxConnections = 20;
  s.maxConnectionsPerUser = 5;
  s.rootReserve = 4;
  // An interval of an hour means that a second line of the same kind cannot fall due during the
  // test, so the counts of 1 below are exact.
  s.refusalLogInterval = std::chrono::hours(1);
  auto server = startServer(s);
  ASSERT_EQ(server->connectionLimit(), 20u);
  struct User {
    unsigned uid;
    int connects, kept;
    // The order of the table matters: user 65531 comes last and must find 15 places taken.
    std::string text;
  } users[] = {
      {65534, 30, 5, ""},               // beyond its share
      {65533, 5, 5, heartbeat("65533")},  // a share of its own, and served
      {65532, 5, 5, ""},
      {65531, 5, 1, ""},                // 16 taken: the rest is root's
  };
  std::vector<std::unique_ptr<ovltest::ConnectionsAs>> held;
  for (const auto& u : users) {
    SCOPED_TRACE(u.uid);
    held.push_back(std::make_unique<ovltest::ConnectionsAs>(u.uid, server->port(), u.connects, u.text));
    // Refused connections count as connected too: they are accepted first and closed afterwards,
    // so all 30 of the first user get through before 25 are closed.
    ASSERT_EQ(held.back()->waitConnected(), u.connects);
    ASSERT_TRUE(held.back()->waitClosedByPeer(u.connects - u.kept));
    ASSERT_TRUE(waitFor([&] { return server->connectionsOf(u.uid) == static_cast<std::size_t>(u.kept); }))
        << server->connectionsOf(u.uid);
    // Checked again after the server's own count has settled, to catch a connection closed beyond
    // those that were due.
    EXPECT_EQ(held.back()->closedByPeer(), u.connects - u.kept);
  }
  EXPECT_TRUE(waitFor([&] { return owner_.items().size() == 5; }));
  for (const auto& [text, no] : owner_.items()) EXPECT_EQ(text, heartbeat("65533"));

  // Root's four are served; a fifth finds the server full.
  std::vector<std::unique_ptr<Client>> roots;
  for (int i = 0; i < 4; ++i) {
    roots.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(roots.back()->send(heartbeat("root")));
    // Five items came from user 65533 before, so root's first message is the sixth.
    ASSERT_TRUE(owner_.waitCount(6u + i)) << i;
    const int no = owner_.items().back().second;
    ASSERT_EQ(server->sendToClient(no, "ok"), 2);
    EXPECT_EQ(roots.back()->receive(2), "ok");
  }
  Client over(server->port());
  EXPECT_TRUE(over.closedByPeer());
  EXPECT_EQ(server->connectionCount(), 20u);

  EXPECT_EQ(logCount("Local clients of user 65534 up to 5: further connections of this user are refused."), 1u);
  EXPECT_EQ(logCount("Local clients up to 16: further connections are refused. Refused: user 65531."), 1u);
  EXPECT_EQ(logCount("Local clients up to 20: further connections are refused. Refused: user 0."), 1u);
  EXPECT_EQ(logCount("refused"), 3u) << log();

  // Gone, a user's connections give its share back.
  held.front().reset();
  EXPECT_TRUE(waitFor([&] { return server->connectionsOf(65534) == 0; }));
}

// Connections that send no whole message are closed after the time-out, whoever holds them; one
// that has sent a message stays, silent or not.
TEST_F(UserShareTest, ConnectionsWithoutAMessageAreClosedAfterTheIdleTimeOut) {
  auto s = settingsAt(base_);
  s.idleTimeout = std::chrono::milliseconds(300);
  auto server = startServer(s);
  Client talking(server->port());
  ASSERT_TRUE(talking.send(heartbeat("t")));
  // The first message is in before anyone else connects, so this connection is number 1 and has
  // met its condition early.
  ASSERT_TRUE(owner_.waitCount(1));
  struct Idle {
    const char* name;
    std::string bytes;
  } idle[] = {{"silent", ""}, {"half a message", R"({"msg_type":17,"app)"}, {"stray text", "hello"}};
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& i : idle) {
    clients.push_back(std::make_unique<Client>(server->port()));
    if (!i.bytes.empty()) {
      ASSERT_TRUE(clients.back()->send(i.bytes));
    }
  }
  ovltest::ConnectionsAs nobody(65534, server->port(), 3);
  ASSERT_EQ(nobody.waitConnected(), 3);
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->closedByPeer()) << idle[i].name;
  ASSERT_TRUE(nobody.waitClosedByPeer(3));
  EXPECT_TRUE(waitFor([&] { return server->connectionsOf(65534) == 0; }));
  // Three local clients and three of user 65534 make six. The talking client is not among them.
  EXPECT_EQ(logCount("local client disconnected: no message within 300 ms of its accept"), 6u) << log();
  // Its time-out is long past, and the talking one is still served.
  ASSERT_TRUE(talking.send(heartbeat("later")));
  ASSERT_TRUE(waitFor([&] { return owner_.textsOf(1).size() == 2; }));
  EXPECT_EQ(server->sendToClient(1, "ok"), 2);
  EXPECT_EQ(talking.receive(2), "ok");
}

// A user refused again and again gets one line per interval, and every refusal is counted in the
// next line or in the summary at the stop.
TEST_F(UserShareTest, RefusalsAreLoggedOncePerIntervalAndAllCounted) {
  auto s = settingsAt(base_);
  s.maxConnectionsPerUser = 1;
  s.refusalLogInterval = std::chrono::seconds(2);
  auto server = startServer(s);
  ovltest::ConnectionsAs first(65534, server->port(), 11);
  ASSERT_EQ(first.waitConnected(), 11);
  ASSERT_TRUE(first.waitClosedByPeer(10));
  // Longer than the interval of 2 seconds, so the second group can bring about a line of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ovltest::ConnectionsAs second(65534, server->port(), 5);
  ASSERT_EQ(second.waitConnected(), 5);
  ASSERT_TRUE(second.waitClosedByPeer(5));
  // The stop writes the summary of what was held back, so the log is read after it.
  server->stop();
  const std::string l = log();
  const std::string line = "Local clients of user 65534 up to 1: further connections of this user are refused";
  const std::size_t lines = countIn(l, line);
  EXPECT_GE(lines, 2u) << l;
  // Lines written stand for one refusal each, and the numbers in them and in the summary for the
  // others. Two lines, 9 told in the second and 4 in the summary would give 2 + 9 + 4 = 15.
  const std::size_t told = moreIn(l, line, "(") + moreIn(l, "Local clients of user 65534: ", ": ");
  EXPECT_EQ(lines + told, 15u) << l;
}

// Lines that clients cause, by kind: a few at once, the rest counted in a summary.
TEST_F(ServerTest, LinesThatClientsCauseAreBoundedPerKind) {
  struct Kind {
    const char* name;
    std::function<void(ZEL::Server&, RecordingOwner&)> cause;  // twelve times
    std::string line, summary;
  };
  const Kind kinds[] = {
      {"connections ended",
       [](ZEL::Server& server, RecordingOwner& owner) {
         for (int i = 1; i <= 12; ++i) {
           Client c(server.port());
           c.close();
           ASSERT_TRUE(owner.waitCount(static_cast<std::size_t>(i)));
         }
       },
       "local client disconnected: ", "local client disconnected: 9 more lines not written one by one."},
      {"replies to no connection",
       [](ZEL::Server& server, RecordingOwner&) {
         // Numbers 1001 to 1012 were given to no connection, so each send fails and asks for a
         // line.
         for (int i = 1; i <= 12; ++i) EXPECT_EQ(server.sendToClient(1000 + i, "x"), -1);
       },
       "Can't find socket Id, ", "Send to local client: 9 more lines not written one by one."},
      {"oversized objects",
       [](ZEL::Server& server, RecordingOwner& owner) {
         Client c(server.port());
         // 70 KB of filling puts each object over the bound of 65536 bytes, so it is dropped and
         // does not reach the owner.
         const std::string big = "{\"appid\":\"" + std::string(70 * 1024, 'q') + "\"}";
         for (int i = 0; i < 12; ++i) ASSERT_TRUE(c.send(big));
         // The connection's bytes are handled in order, so the arrival of this message shows that
         // the twelve objects before it have been dealt with.
         ASSERT_TRUE(c.send(heartbeat("end")));
         ASSERT_TRUE(owner.waitCount(1));
       },
       "message longer than", "Parse Log Message Error: 9 more lines not written one by one."},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto s = settingsAt(base_);
    s.logInterval = std::chrono::hours(1);
    s.logBurst = 3;
    // Each kind gets a fresh owner and server, so the item counts and the burst start from
    // nothing. The log goes on across the kinds, which is why their texts have to differ.
    RecordingOwner owner;
    auto server = std::make_unique<ZEL::Server>(&owner, s);
    server->start();
    k.cause(*server, owner);
    EXPECT_EQ(logCount(k.line), 3u) << log();
    EXPECT_EQ(logCount(k.summary), 0u);
    server->stop();
    EXPECT_EQ(logCount(k.summary), 1u) << log();
  }
}

// Lines held back are told a log interval later, without waiting for the next line or the stop.
TEST_F(ServerTest, LinesHeldBackAreSummarisedWhileTheServerRuns) {
  auto s = settingsAt(base_);
  s.logInterval = std::chrono::milliseconds(200);
  s.logBurst = 1;
  auto server = startServer(s);
  for (int i = 1; i <= 12; ++i) {
    Client c(server->port());
    c.close();
    ASSERT_TRUE(owner_.waitCount(static_cast<std::size_t>(i)));
  }
  // Adds up the lines written, the numbers inside such lines and the numbers in separate
  // summaries. The last two do not overlap: in an ordinary line "disconnected: " is followed by
  // "End", which is no digit and adds nothing.
  auto told = [&] {
    const std::string l = log();
    return countIn(l, "local client disconnected: End of file") +
           moreIn(l, "local client disconnected: End of file", "(and ") +
           moreIn(l, "local client disconnected: ", "disconnected: ");
  };
  EXPECT_TRUE(waitFor([&] { return told() == 12; })) << log();
  // Without this check the test would also pass if nothing had been held back and all twelve lines
  // had been written.
  EXPECT_LT(logCount("local client disconnected: End of file"), 12u);
}

// --- framing over the wire -------------------------------------------------------------

TEST_F(ServerTest, CutsTheStreamIntoWholeMessages) {
  auto server = startServer();
  const std::string a = heartbeat("a"), b = heartbeat("b");
  const std::string big = R"({"msg_type":17,"appid":")" + std::string(3000, 'z') + R"("})";
  Client c(server->port());
  ASSERT_TRUE(c.send(a + b));  // two in one send
  ASSERT_TRUE(owner_.waitCount(2));
  // Nine characters end in the middle of the first key. The pause after them makes it likely that
  // the two parts arrive in separate reads.
  ASSERT_TRUE(c.send(a.substr(0, 9)));  // one over two sends
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.send(a.substr(9)));
  ASSERT_TRUE(owner_.waitCount(3));
  ASSERT_TRUE(c.send(big));  // more than one read holds
  ASSERT_TRUE(owner_.waitCount(4));
  // The s suffix keeps the NUL, where a plain literal would end at it. The NUL cuts the object
  // into two texts, and b follows whole, so the count rises from 4 to 7.
  ASSERT_TRUE(c.send("{\"msg_type\":17,\0\"appid\":\"x\"}"s + b));  // a NUL inside
  ASSERT_TRUE(owner_.waitCount(7));
  auto texts = owner_.textsOf(1);
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], a);
  EXPECT_EQ(texts[1], b);
  EXPECT_EQ(texts[2], a);
  EXPECT_EQ(texts[3], big);
  EXPECT_EQ(texts[4], "{\"msg_type\":17,");
  EXPECT_EQ(texts[5], "\"appid\":\"x\"}");
  EXPECT_EQ(texts[6], b);
}

// --- robustness ------------------------------------------------------------------------

struct Abuse {
  const char* name;
  std::string bytes;  // sent by the bad client; empty: it connects and sends nothing
  bool overflowLogged;
};

// The bad client stays connected while a good one sends a message and gets its reply, so a server
// blocked by the bad one would fail here.
TEST_F(ServerTest, AMisbehavingClientCostsItsOwnConnectionAtMost) {
  const Abuse cases[] = {
      {"garbage", "\xff\xfe garbage ]]]}}} \x01\x02"s, false},
      {"100 KB object", "{\"appid\":\"" + std::string(100 * 1024, 'q') + "\"}", true},
      {"unclosed 100 KB object", "{\"appid\":\"" + std::string(100 * 1024, 'q'), true},
      {"NUL in the middle", "{\"msg_type\":17,\"appid\":\"a\0b\"}"s, false},
      {"silent", "", false},
  };
  auto server = startServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the bad client sends, because the log keeps the lines of the earlier cases.
    std::size_t overflowBefore = logCount("longer than");
    Client bad(server->port());
    ASSERT_TRUE(bad.connected());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(bad.send(c.bytes));
    }
    Client good(server->port());
    // The case name makes the message unique. The owner collects items over all cases, and the
    // search below must find this client and not one of a former case.
    const std::string msg = heartbeat(c.name);
    ASSERT_TRUE(good.send(msg));
    ASSERT_TRUE(waitFor([&] {
      for (const auto& [text, no] : owner_.items())
        if (text == msg) return true;
      return false;
    }));
    int goodNo = 0;
    for (const auto& [text, no] : owner_.items())
      if (text == msg) goodNo = no;
    const std::string reply = ZEL::buildAppIdReply("X");
    EXPECT_EQ(server->sendToClient(goodNo, reply), static_cast<int>(reply.size()));
    EXPECT_EQ(good.receive(reply.size()), reply);
    if (c.overflowLogged) {
      EXPECT_TRUE(waitFor([&] { return logCount("longer than") == overflowBefore + 1; }));
    }
    // Every piece handed over from the bad connection is bounded.
    for (const auto& [text, no] : owner_.items()) EXPECT_LE(text.size(), ZEL::ServerSettings{}.maxPending);
  }
}

TEST_F(ServerTest, AfterAnOversizedObjectTheSameConnectionIsServedAgain) {
  auto server = startServer();
  Client c(server->port());
  // Object and heartbeat leave in one send, so the server has to find the end of the dropped
  // object inside the stream to recognise what follows.
  ASSERT_TRUE(c.send("{\"appid\":\"" + std::string(100 * 1024, 'q') + "\"}" + heartbeat("after")));
  ASSERT_TRUE(owner_.waitCount(1));
  EXPECT_EQ(owner_.items()[0], std::make_pair(heartbeat("after"), 1));
  EXPECT_EQ(logCount("Parse Log Message Error: message longer than 65536 bytes dropped, socketNo=1"), 1u);
}

TEST_F(ServerTest, ManyClientsAtOnceLoseNothing) {
  constexpr int kClients = 40, kMessages = 50;
  auto server = startServer();
  std::vector<std::thread> threads;
  // The threads count failures here, and the main thread asserts once after joining them all.
  std::atomic<int> failures{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Client c(server->port());
      if (!c.connected()) ++failures;
      std::string batch;
      for (int m = 0; m < kMessages; ++m) {
        batch += heartbeat(std::to_string(i) + ":" + std::to_string(m));
        // Uneven sends, so messages straddle reads.
        if (m % 7 == 6) {
          if (!c.send(batch)) ++failures;
          batch.clear();
        }
      }
      if (!c.send(batch)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  // Each client's messages plus the empty text of its disconnect.
  ASSERT_TRUE(owner_.waitCount(kClients * (kMessages + 1), std::chrono::seconds(20)));
  std::map<int, std::vector<std::string>> byNo;
  // Items keep the order of their arrival, so each list holds one connection's texts in sequence.
  for (const auto& [text, no] : owner_.items()) byNo[no].push_back(text);
  ASSERT_EQ(byNo.size(), static_cast<std::size_t>(kClients));
  std::set<int> clientsSeen;
  for (const auto& [no, texts] : byNo) {
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kMessages + 1));
    EXPECT_EQ(texts.back(), "");
    // One client per connection, its messages in the order sent.
    std::string who = texts[0].substr(texts[0].find(":\"") + 2);
    who = who.substr(0, who.find(':'));
    clientsSeen.insert(std::stoi(who));
    for (int m = 0; m < kMessages; ++m) {
      EXPECT_EQ(texts[m], heartbeat(who + ":" + std::to_string(m)));
    }
  }
  // Forty different names over forty connections show that no client's messages ended up under two
  // numbers.
  EXPECT_EQ(clientsSeen.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(errorCount(), 0u);
}

}  // namespace
