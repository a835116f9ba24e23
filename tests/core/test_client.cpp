// The socket client on its own: against the real ovl-msgcenter, and against raw loopback servers
// that accept and never read, that another user runs, or that are not there at all.
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/Client.h"
#include "tests/core/peer_fixture.h"
#include "tests/harness/foreign_listener.h"

using BXNClient::Client;
using BXNClient::DefaultClient;
using BXNClient::Settings;

namespace {

// Collects under a lock what the client reports, since reports may arrive on a thread other than
// the test's. Cases read through st() and got(), which return copies, and poll these with waitFor.
class Recorder : public BXNClient::ClientObserver {
 public:
  void statusChanged(int s) override {
    std::lock_guard<std::mutex> g(mu);
    statuses.push_back(s);
  }
  void onRecvMsg(const std::string& m) override {
    std::lock_guard<std::mutex> g(mu);
    msgs.push_back(m);
  }
  std::vector<int> st() {
    std::lock_guard<std::mutex> g(mu);
    return statuses;
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> g(mu);
    return msgs;
  }
  std::mutex mu;
  std::vector<int> statuses;
  std::vector<std::string> msgs;
};

// Accepts on 127.0.0.1 and holds every connection without reading from it.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ovltest::listenLoopback(8, port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int small = 4096;
        ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  int accepted() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(conns_.size());
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
};

class ClientTest : public PeerTest {
 protected:
  int logCount(const std::string& what) {
    const std::string log = logText();
    int n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
};

}  // namespace

TEST_F(ClientTest, ConnectsReadsLongDocumentsSendsStopsAndStartsAgain) {
  registerPeer();
  startPeer();
  Recorder r;  // outlives the client
  DefaultClient client("127.0.0.1", static_cast<std::uint16_t>(port_), fast());
  client.attachObserver(&r);
  EXPECT_EQ(client.send("{}"), -1) << "not connected yet";
  client.start();
  ASSERT_TRUE(ovltest::waitFor([&] { return client.state() == Client::kConnected; }));
  // Exactly one report is expected, 1 for connected; a repeated status would make the list differ.
  ASSERT_TRUE(ovltest::waitFor([&] { return r.st() == std::vector<int>{1}; }));
  const std::string login =
      R"({"version":"3.0","msgtype":"102","guid":"g","appclientid":"raw","appuserid":"u","clientinfo":{"appversion":"1","platform":"Windows"}})";
  // The result is the document's own length in bytes, while -1 means not connected. An empty text
  // gives 0, so it does not count as a failure.
  EXPECT_EQ(client.send(login), static_cast<int>(login.size()));
  EXPECT_EQ(client.send(""), 0);
  ASSERT_TRUE(ovltest::waitFor([&] { return r.got().size() == 1; }));  // the 301
  // A document of about 5000 bytes comes in several reads and is handed on once.
  EXPECT_EQ(push("raw", 105, std::string(3600, 'q')), 1);
  ASSERT_TRUE(ovltest::waitFor([&] { return r.got().size() == 2; }));
  const std::string doc = r.got()[1];
  EXPECT_GT(doc.size(), 4900u);
  EXPECT_NE(doc.find("\"msgtype\": \"105\""), std::string::npos);
  // In Base64 each "qqq" becomes "cXFx", so 3600 letters give 1200 groups of four, each with one
  // c. Fewer than 1200 would mean that part of the body was lost between reads.
  EXPECT_GE(std::count(doc.begin(), doc.end(), 'c'), 1200) << "its Base64 body, whole";

  client.stop();
  EXPECT_EQ(client.state(), Client::kStopped);
  EXPECT_EQ(client.send(login), -1);
  client.start();
  ASSERT_TRUE(ovltest::waitFor([&] { return client.state() == Client::kConnected; }));
  client.detachObserver(&r);
}

TEST_F(ClientTest, APeerThatNeverReadsBoundsTheSendAndTheConnectionIsMadeAgain) {
  SilentServer silent;
  Settings s = fast();
  // Bounds how long a send may block once the buffers on both sides are full, which a peer that
  // does not read brings about.
  s.sendTimeout = std::chrono::milliseconds(300);
  Recorder r;
  DefaultClient client("127.0.0.1", silent.port, s);
  client.attachObserver(&r);
  client.start();
  ASSERT_TRUE(ovltest::waitFor([&] { return client.state() == Client::kConnected; }));
  const std::string big = "{\"msgbody\":\"" + std::string(60000, 'x') + "\"}";
  // A few sends may succeed because the kernel buffers them. The cap of 2000, about 120 MB at
  // 60014 bytes each, ends the loop even if no send fails.
  int result = 0, sends = 0;
  while (result >= 0 && sends < 2000) result = client.send(big), ++sends;
  EXPECT_EQ(result, -1) << "after " << sends << " sends";
  EXPECT_NE(logText().find("Client sync send msg failed: "), std::string::npos);
  ASSERT_TRUE(ovltest::waitFor([&] { return silent.accepted() >= 2; })) << "dropped, then connected again";
  // Waits for the reports too, as the server may count the second connection before the client has
  // announced it: connected, lost, connected.
  ASSERT_TRUE(ovltest::waitFor([&] {
    auto st = r.st();
    return st.size() >= 3 && st[0] == 1 && st[1] == 0 && st[2] == 1;
  }));
  client.detachObserver(&r);
}

// The client's log entries with the moment each was written, kept while an EntryTimes lives.
class EntryTimes {
 public:
  using Entry = std::pair<std::chrono::steady_clock::time_point, std::string>;
  EntryTimes() { BXNClient::setMsgLogSink(&EntryTimes::add); }
  ~EntryTimes() {
    BXNClient::setMsgLogSink(nullptr);
    std::lock_guard<std::mutex> g(lock());
    entries().clear();
  }
  // When each entry holding what was written, in order.
  std::vector<std::chrono::steady_clock::time_point> times(const std::string& what) {
    std::lock_guard<std::mutex> g(lock());
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const Entry& e : entries())
      if (e.second.find(what) != std::string::npos) out.push_back(e.first);
    return out;
  }
  int count(const std::string& what) { return static_cast<int>(times(what).size()); }

 private:
  static void add(int, const char* entry) {
    std::lock_guard<std::mutex> g(lock());
    entries().emplace_back(std::chrono::steady_clock::now(), entry);
  }
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<Entry>& entries() {
    static std::vector<Entry> e;
    return e;
  }
};

// Three attempts a round, each after the pause of the one before, and the next round only after the
// retry timer: the gaps between attempts are at least the pause inside a round and at least the
// retry interval between rounds.
TEST_F(ClientTest, WithoutAListenerAttemptsComeInRoundsOnTheRetryTimer) {
  EntryTimes log;
  Settings s;
  s.connectAttempts = 3;
  s.connectPause = std::chrono::milliseconds(50);
  s.retryInterval = std::chrono::milliseconds(400);
  const int port = ovltest::freePort();
  DefaultClient client("127.0.0.1", static_cast<std::uint16_t>(port), s);
  client.start();
  ASSERT_TRUE(ovltest::waitFor([&] { return log.count("begin connect server ......") >= 7; }));
  client.stop();
  EXPECT_GE(log.count("Connection error: "), 6);
  const auto attempts = log.times("begin connect server ......");
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    const auto least = i % 3 == 0 ? s.retryInterval : s.connectPause;
    EXPECT_GE(attempts[i] - attempts[i - 1], least) << "before attempt " << i;
  }
  // A host that is not a numeric address never connects and stops cleanly.
  DefaultClient named("localhost", static_cast<std::uint16_t>(port), s);
  named.start();
  ASSERT_TRUE(ovltest::waitFor([&] { return log.count("Stop ios: ") > 0; }));
  EXPECT_EQ(named.send("{}"), -1);
}

// Whoever listens on the port while the service is down gets nothing: its connection is closed before
// a byte is sent or read, the refusal is logged once per episode, and the attempts keep their
// schedule until the real service (root's) holds the port.
TEST_F(ClientTest, AListenerOfAnotherUserIsClosedUnusedUntilTheServiceHoldsThePort) {
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);  // nobody reaches its folder
  // What a squatter would say: the login accepted, then a server message.
  const std::string greeting =
      R"({"version":"3.0","msgtype":"301","guid":"g","appclientid":"raw","dstuserid":"u"})"
      R"({"version":"3.0","msgtype":"105","guid":"g","appclientid":"raw","dstuserid":"u","msgid":"m1","msgbody":"aGk="})";
  const std::string refusal = "is owned by uid 65534, not trusted";
  auto squatter = std::make_unique<ovltest::ForeignListener>(root() + "/squatter", port_, greeting);
  ASSERT_TRUE(squatter->listening()) << squatter->err();
  Settings s;
  s.connectAttempts = 3;
  s.connectPause = std::chrono::milliseconds(50);
  s.retryInterval = std::chrono::milliseconds(300);
  Recorder r;
  DefaultClient client("127.0.0.1", static_cast<std::uint16_t>(port_), s);
  client.attachObserver(&r);
  client.start();
  // Past a round of three: the refusal counts as a failed attempt, and the retry timer starts the next.
  ASSERT_TRUE(ovltest::waitFor([&] { return squatter->accepted() >= 5 || !r.got().empty(); })) << logText();
  EXPECT_EQ(squatter->bytesReceived(), 0u) << squatter->received();
  EXPECT_EQ(logCount(refusal), 1) << logText();
  EXPECT_EQ(logCount("Connect to local server succeeded."), 0) << logText();
  EXPECT_EQ(client.send("{}"), -1);
  EXPECT_TRUE(r.st().empty());
  EXPECT_TRUE(r.got().empty());

  // The real message center on the port: connected, its documents read.
  squatter.reset();
  registerPeer();
  startPeer();
  ASSERT_TRUE(ovltest::waitFor([&] { return client.state() == Client::kConnected; })) << logText();
  const std::string login =
      R"({"version":"3.0","msgtype":"102","guid":"g","appclientid":"raw","appuserid":"u","clientinfo":{"appversion":"1","platform":"Windows"}})";
  EXPECT_EQ(client.send(login), static_cast<int>(login.size()));
  ASSERT_TRUE(ovltest::waitFor([&] { return r.got().size() == 1; })) << ::testing::PrintToString(r.got()) << logText();
  EXPECT_NE(r.got()[0].find("\"msgtype\": \"301\""), std::string::npos) << r.got()[0];
  EXPECT_EQ(r.st(), std::vector<int>{1});

  // Gone again, and a squatter back: said anew, and again nothing reaches it.
  stopPeer();
  squatter = std::make_unique<ovltest::ForeignListener>(root() + "/squatter2", port_, greeting);
  ASSERT_TRUE(squatter->listening()) << squatter->err();
  ASSERT_TRUE(ovltest::waitFor([&] { return squatter->accepted() >= 2; })) << logText();
  EXPECT_EQ(logCount(refusal), 2) << logText();
  EXPECT_EQ(squatter->bytesReceived(), 0u);
  EXPECT_EQ(r.got().size(), 1u);

  // One that answers and closes at once, so that its side may be closed when the client looks: a
  // closed side's owner cannot be told, and nothing is taken from it either.
  const int connected = logCount("Connect to local server succeeded.");
  squatter = std::make_unique<ovltest::ForeignListener>(root() + "/squatter3", port_, greeting,
                                                        ovltest::ForeignListener::After::kClose);
  ASSERT_TRUE(squatter->listening()) << squatter->err();
  ASSERT_TRUE(ovltest::waitFor([&] { return squatter->accepted() >= 5 || r.got().size() > 1; })) << logText();
  EXPECT_EQ(r.got().size(), 1u);
  EXPECT_EQ(logCount("Connect to local server succeeded."), connected) << logText();
  client.stop();
  client.detachObserver(&r);
}

namespace {

// A client told what the system's table says of every listener's owner, as where that table names
// no process.
class OwnerToldClient : public DefaultClient {
 public:
  OwnerToldClient(std::uint16_t port, std::optional<uid_t> owner, const Settings& s)
      : DefaultClient("127.0.0.1", port, s), owner_(owner) {}
  ~OwnerToldClient() override { Client::stop(); }

 protected:
  std::optional<uid_t> listenerOwner(Socket&) override { return owner_; }

 private:
  const std::optional<uid_t> owner_;
};

struct VouchCase {
  const char* name;
  std::optional<uid_t> owner;  // what the table says
  bool peerRuns;               // the registered message center runs (else nothing is registered)
  const char* portAnswer;      // its fault "port-answer": "" the truth
  bool toPeer;                 // the client connects to the message center's port (else to another listener)
  bool trusted;
};
void PrintTo(const VouchCase& c, std::ostream* os) { *os << c.name; }

class ClientVouchTest : public ClientTest, public ::testing::WithParamInterface<VouchCase> {};

}  // namespace

// Where the owner of the listener cannot be told, the message center's own word for its port stands
// in, asked once per connection; no other answer, and no answer for another user's listener, does.
TEST_P(ClientVouchTest, AnOwnerThatCannotBeToldIsTrustedOnlyOnTheMessageCentersWordForItsPort) {
  const VouchCase& c = GetParam();
  SilentServer other;
  if (c.peerRuns) {
    registerPeer();
    startPeer();
    if (*c.portAnswer) fault("", "port-answer", c.portAnswer);
  }
  const std::uint16_t target = c.toPeer ? static_cast<std::uint16_t>(port_) : other.port;
  Settings s = fast();
  s.connectAttempts = 1000;  // no round ends: attempts() counts every refusal
  Recorder r;
  OwnerToldClient client(target, c.owner, s);
  client.attachObserver(&r);
  client.start();
  const std::string vouched = "the message center itself answered for the listener on 127.0.0.1:" +
                              std::to_string(target) + "; trusted.";
  if (c.trusted) {
    ASSERT_TRUE(ovltest::waitFor([&] { return client.state() == Client::kConnected; })) << logText();
    EXPECT_EQ(logCount(vouched), 1) << logText();
    // Connected anew: asked again, said once.
    EXPECT_EQ(admin().drop("", nullptr), S_OK);
    ASSERT_TRUE(ovltest::waitFor([&] { return logCount("Connect to local server succeeded.") == 2; })) << logText();
    EXPECT_EQ(logCount(vouched), 1) << logText();
  } else {
    // Refused again and again, and said once.
    ASSERT_TRUE(ovltest::waitFor([&] { return client.attempts() >= 3; })) << logText();
    EXPECT_NE(client.state(), Client::kConnected);
    EXPECT_EQ(logCount("Connect to local server succeeded."), 0) << logText();
    EXPECT_EQ(logCount(vouched), 0) << logText();
    EXPECT_EQ(logCount(c.owner ? "is owned by uid 65534, not trusted" : "cannot be told, not trusted"), 1) << logText();
    EXPECT_EQ(client.send("{}"), -1);
    EXPECT_TRUE(r.st().empty());
  }
  client.stop();
  client.detachObserver(&r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientVouchTest,
    ::testing::Values(VouchCase{"UnknownOwnerTheMessageCentersPort", std::nullopt, true, "", true, true},
                      VouchCase{"UnknownOwnerAnotherListenersPort", std::nullopt, true, "", false, false},
                      VouchCase{"UnknownOwnerAnotherPortAnswered", std::nullopt, true, "1", true, false},
                      VouchCase{"UnknownOwnerAPeerWithoutTheCall", std::nullopt, true, "missing", true, false},
                      VouchCase{"UnknownOwnerAFailedCall", std::nullopt, true, "fail", true, false},
                      VouchCase{"UnknownOwnerNoMessageCenterRegistered", std::nullopt, false, "", false, false},
                      VouchCase{"AnotherUsersListenerWhateverTheAnswer", 65534, true, "", true, false}),
    [](const ::testing::TestParamInfo<VouchCase>& i) { return std::string(i.param.name); });
