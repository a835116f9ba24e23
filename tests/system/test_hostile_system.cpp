// What a hostile local user can try against the real OVLService: floods, clients that never read,
// idle connections by the thousand, broken and deeply nested objects on the loopback port, a
// listener on a port left published, planted hives, fallback folders and symlinks. Each case checks
// that the attack does no harm and that the service still serves a well-behaved client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/knownfolders.h"
#include "platform/registry/registry.h"
#include "tests/harness/loopback_client.h"
#include "tests/harness/ovltest.h"
#include "tests/harness/registry_values.h"
#include "tests/harness/sqlite_reader.h"

namespace {

namespace fs = std::filesystem;
using ovltest::bin;
using ovltest::readFile;
using ovltest::run;
using ovltest::waitFor;
using Client = ovltest::LoopbackClient;
using namespace std::chrono_literals;

constexpr int kNobody = 65534;
const std::string kRegisterM = R"({"msg_type":10,"appid":"","log_type":3,"appname":"M","appversion":""})";
const std::string kReplyTQAA = "{\n    \"msg_type\": \"13\",\n    \"appid\": \"TQAA\"\n}\n";
const std::string kHeartbeat = R"({"msg_type":17,"appid":"TQAA"})";

std::string action(const std::string& base64Name) {
  return R"({"msg_type":14,"appid":"TQAA","log_type":0,"actname":")" + base64Name + R"(","actdata":""})";
}

std::vector<std::string> asNobody(const std::vector<std::string>& cmd) { return ovltest::asUser("nobody", cmd); }

class HostileSystem : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (!fs::exists(bin("OVLService"))) GTEST_SKIP() << "OVLService not built";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  }
  // program: OVLService, or the test build of it with shorter time-outs (ovl_quick_service).
  void install(const std::string& program = "OVLService") {
    auto installed = run(bin(program), {"-Service"});
    ASSERT_EQ(installed.status, 0) << installed.err;
  }
  // Runs the installed service under the dispatcher, optionally under lower limits (prlimit
  // options), and waits for its published port.
  void startService(const std::vector<std::string>& limits = {}, const std::string& program = "OVLService",
                    std::map<std::string, std::string> env = {}) {
    // Under AddressSanitizer freed memory is held back for a while; keep that small, so that the
    // service's size shows what it really holds.
    env.emplace("ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=4");
    if (limits.empty()) {
      service_ = std::make_unique<ovltest::Process>(bin(program), std::vector<std::string>{}, env);
    } else {
      std::vector<std::string> args = limits;
      args.push_back(bin(program));
      service_ = std::make_unique<ovltest::Process>("/usr/bin/prlimit", args, env);
    }
    const bool listening = waitFor([&] { return (port_ = registeredPort()) != 0; }, 20s);
    ASSERT_TRUE(listening) << readFile(serviceLog());
  }
  void TearDown() override {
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
  // A well-behaved application registering through the command-line client.
  std::string registerM() {
    auto r = run(bin("ovlctl"), {"send", kRegisterM}, "", 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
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
  // What the lines holding text stand for: themselves, the "(and N more like it ...)" they carry,
  // and the summaries "<kind>: N more lines not written one by one." of their kind.
  std::size_t linesToldOf(const std::string& text, const std::string& kind) {
    const std::string l = readFile(serviceLog());
    std::size_t n = 0;
    auto number = [](const std::string& line, const std::string& before) -> std::size_t {
      auto at = line.rfind(before);
      if (at == std::string::npos || at + before.size() >= line.size() || !std::isdigit(line[at + before.size()]))
        return 0;
      return std::stoul(line.substr(at + before.size()));
    };
    for (auto at = l.find('\n'); at != std::string::npos; at = l.find('\n', at + 1)) {
      const std::string line = l.substr(at + 1, l.find('\r', at + 1) - at - 1);
      if (line.rfind(kind + ": ", 0) == 0 && line.find(" more lines not written one by one.") != std::string::npos)
        n += number(line, kind + ": ");
      else if (line.find(text) != std::string::npos)
        n += 1 + number(line, "(and ");
    }
    return n;
  }
  long rssKiB() {
    std::ifstream in("/proc/" + std::to_string(service_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

  std::unique_ptr<ovltest::Process> service_;
  int port_ = 0;
};

// --- the loopback port -----------------------------------------------------------------

// Four connections flooding heartbeats: the service's queue stays bounded (reading stops and TCP
// pushes back) and a registration on the side is answered.
TEST_F(HostileSystem, AHeartbeatFloodDoesNotGrowTheServiceAndOthersAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_EQ(registerM(), kReplyTQAA);
  const long before = rssKiB();
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  std::string batch;
  while (batch.size() < 64 * 1024) batch += kHeartbeat;
  for (int i = 0; i < 4; ++i)
    flood.emplace_back([&] {
      Client c(port_);
      timeval tv{1, 0};
      ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      for (std::size_t sent = 0; !stop && sent < (200u << 20);) {
        ssize_t n = ::send(c.fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          break;
        }
      }
    });
  long most = before;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(registerM(), kReplyTQAA);
    for (int s = 0; s < 10; ++s) {
      std::this_thread::sleep_for(100ms);
      most = std::max(most, rssKiB());
    }
  }
  stop = true;
  for (auto& t : flood) t.join();
  // Unbounded, a few seconds of this grew the service by gigabytes; bounded, by about a megabyte.
  EXPECT_LT(most - before, 64 * 1024) << "RSS before " << before << " KiB, at most " << most << " KiB";
  EXPECT_EQ(registerM(), kReplyTQAA);
}

// A client that sends registrations and never reads the replies: the others are answered, and
// its connection is closed once its replies back up.
TEST_F(HostileSystem, AClientThatNeverReadsItsRepliesHoldsUpNobody) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(startService());
  Client stuck(port_);
  int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // log_type 7 is recorded nowhere: only the replies pile up.
  const std::string reg = R"({"msg_type":10,"appid":"","log_type":7,"appname":"M","appversion":""})";
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += reg;
  std::atomic<bool> closed{false};
  std::thread bad([&] {
    timeval tv{2, 0};
    ::setsockopt(stuck.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Bounded in time too: a service that neither reads nor closes fails the case below, with its log.
    // (Generous: under a sanitizer on two busy cores the service takes minutes to back up.)
    const auto giveUp = std::chrono::steady_clock::now() + 200s;
    // Counted in bytes the kernel took, not in calls: a slow service takes a little at each call, and
    // its replies must come to more than the buffers between it and this client can hold.
    const std::size_t total = 2000 * burst.size();
    for (std::size_t sent = 0; sent < total && std::chrono::steady_clock::now() < giveUp;) {
      const std::size_t at = sent % burst.size();
      ssize_t n = ::send(stuck.fd(), burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        closed = true;
        return;
      }
    }
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(registerM(), kReplyTQAA);
  bad.join();
  // Closed by the service: the replies it wrote before are still unread here, then the end.
  auto endsAfterItsReplies = [&] {
    char buf[65536];
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      pollfd p{stuck.fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      ssize_t n = ::recv(stuck.fd(), buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
  };
  EXPECT_TRUE(closed.load() || endsAfterItsReplies()) << readFile(serviceLog()).substr(0, 8000);
  EXPECT_GE(logCount("Send to local client, replies backed up"), 1u);
  EXPECT_EQ(registerM(), kReplyTQAA);
}

// 1100 idle connections under the common limit of 1024 descriptors: the connections are bounded,
// accept failures neither spin nor flood the log, and the actions of a client are all stored.
TEST_F(HostileSystem, ThousandsOfIdleConnectionsLeaveDescriptorsForTheDatabaseAndTheLog) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 2000) GTEST_SKIP() << "this process may not hold 1100 connections";
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(startService({"--nofile=1024:1024"}));
  ASSERT_EQ(registerM(), kReplyTQAA);
  Client worker(port_);
  ASSERT_TRUE(worker.connected());
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<Client>(port_));
  ASSERT_TRUE(waitFor([&] { return logCount("further connections are refused.") >= 1; }));
  // Base64 of "A0" to "A9".
  const char* names[] = {"QTA=", "QTE=", "QTI=", "QTM=", "QTQ=", "QTU=", "QTY=", "QTc=", "QTg=", "QTk="};
  for (const char* n : names) {
    ASSERT_TRUE(worker.send(action(n)));
    std::this_thread::sleep_for(20ms);  // one message per read
  }
  ASSERT_TRUE(waitFor([&] {
    for (int i = 0; i < 10; ++i)
      if (actionCount("A" + std::to_string(i)) != 1) return false;
    return true;
  }, 30s)) << readFile(serviceLog()).substr(0, 4000);
  EXPECT_EQ(logCount("further connections are refused."), 1u);
  EXPECT_LE(logCount("accept error: "), 1u);
  EXPECT_LT(fs::file_size(serviceLog()), 1u << 20);
  idle.clear();
  ASSERT_TRUE(waitFor([&] { return registerM() == kReplyTQAA; }, 20s));
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// nobody opens 1024 connections and sends nothing: it keeps its share of 64, the rest are refused
// at once with one line; root and another user register meanwhile; the 64 are closed after the
// idle time-out (3 s in this build), with a few lines for all of them.
TEST_F(HostileSystem, OneUsersThousandIdleConnectionsLockOutNeitherRootNorOthers) {
  if (!fs::exists(bin("ovl_quick_service"))) GTEST_SKIP() << "ovl_quick_service not built";
  ASSERT_NO_FATAL_FAILURE(install("ovl_quick_service"));
  ASSERT_NO_FATAL_FAILURE(startService({}, "ovl_quick_service",
                                       {{"OVL_TEST_PERIOD_SECOND_US", "1000000"}, {"OVL_TEST_LOOPBACK_IDLE_MS", "3000"}}));
  const auto logBefore = fs::file_size(serviceLog());
  ovltest::ConnectionsAs idle(kNobody, port_, 1024);
  ASSERT_EQ(idle.waitConnected(), 1024);
  ASSERT_TRUE(idle.waitClosedByPeer(1024 - 64)) << idle.closedByPeer();
  EXPECT_EQ(registerM(), kReplyTQAA);
  auto other = run(ovltest::kSetpriv,
                   ovltest::asUser("65533", {bin("ovlctl"), "send", "--port", std::to_string(port_), kRegisterM}), "",
                   30s);
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out, kReplyTQAA);
  ASSERT_TRUE(idle.waitClosedByPeer(1024, 60s)) << idle.closedByPeer();
  EXPECT_EQ(registerM(), kReplyTQAA);
  EXPECT_EQ(logCount("Local clients of user 65534 up to 64: further connections of this user are refused."), 1u)
      << readFile(serviceLog()).substr(0, 8000);
  EXPECT_EQ(logCount("refused"), 1u);
  // 64 time-outs and three registrations' connections, every one counted, a few lines for all.
  EXPECT_LE(logCount("local client disconnected: no message within 3000 ms of its accept"), 15u);
  EXPECT_TRUE(waitFor([&] { return linesToldOf("local client disconnected: ", "local client disconnected") == 67u; }))
      << readFile(serviceLog()).substr(0, 8000);
  EXPECT_LT(fs::file_size(serviceLog()) - logBefore, 8u * 1024) << "for 1027 connections";
}

// Floods that anyone may send: the service answers throughout, writes a few lines for all of it,
// and counts every message and connection it does not write a line for.
struct Flood {
  const char* name;
  int connections;     // each sends `bytes` and closes; one connection when bytes repeats
  std::string bytes;   // sent on each connection
  int repeat;          // times bytes is sent on one connection
  const char* line;    // the line each costs, and the kind its summary has
  const char* kind;
  int others;          // lines of that kind the case causes besides (the registrations' connections)
};

void PrintTo(const Flood& f, std::ostream* os) { *os << f.name; }

class HostileFlood : public HostileSystem, public ::testing::WithParamInterface<Flood> {};

TEST_P(HostileFlood, LeavesTheLogSmallAndIsCountedInFull) {
  const Flood& f = GetParam();
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_EQ(registerM(), kReplyTQAA);
  const auto logBefore = fs::file_size(serviceLog());
  std::size_t sent = 0;
  for (int c = 0; c < f.connections; ++c) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    std::string batch;
    for (int i = 0; i < f.repeat; ++i) {
      batch += f.bytes;
      if (batch.size() >= 64 * 1024 || i + 1 == f.repeat) {
        ASSERT_TRUE(client.send(batch));
        sent += batch.size();
        batch.clear();
      }
    }
    // Answered once everything before it on the connection was handled.
    if (f.repeat > 0) {
      ASSERT_TRUE(client.send(kRegisterM));
      ASSERT_EQ(client.receive(kReplyTQAA.size()), kReplyTQAA);
    }
  }
  EXPECT_EQ(registerM(), kReplyTQAA);
  const std::size_t events = static_cast<std::size_t>(f.connections) * (f.repeat > 0 ? f.repeat : 1) + f.others;
  // The service's stop tells what is still held back.
  EXPECT_EQ(service_->stop(), 0);
  service_.reset();
  EXPECT_EQ(linesToldOf(f.line, f.kind), events) << readFile(serviceLog()).substr(0, 8000);
  const auto grown = fs::file_size(serviceLog()) - logBefore;
  EXPECT_LT(grown, 8u * 1024 + sent / 100) << sent << " bytes sent in " << f.connections << " connections";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, HostileFlood,
    ::testing::Values(
        Flood{"InvalidJson", 1, R"({"msg_type": oops})", 100000, "Parse Log Message Error: ", "Parse Log Message Error",
              0},
        Flood{"UnknownTypes", 1, R"({"msg_type":99,"appid":""})", 50000, "Log message with unknown msg_type [99]",
              "Log message with unknown msg_type", 0},
        Flood{"ConnectAndClose", 3000, "", 0, "local client disconnected: ", "local client disconnected", 2}),
    [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

// After an unclosed object, an unclosed string, a stray "{" or a trailing backslash, the next
// registrations on that connection are all answered.
TEST_F(HostileSystem, ABrokenObjectCostsOnlyItself) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string broken[] = {R"({"msg_type":17,"appid":"x")", R"({"msg_type":17,"appid":"x)", "{",
                                R"({"msg_type":17,"appid":"x\)"};
  for (const auto& b : broken) {
    SCOPED_TRACE(b);
    Client c(port_);
    ASSERT_TRUE(c.send(b));
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(100ms);  // each message in a read of its own
      ASSERT_TRUE(c.send(kRegisterM));
      if (c.receive(kReplyTQAA.size()) == kReplyTQAA) ++answered;
    }
    EXPECT_EQ(answered, 10);
  }
}

// 20000 nested arrays in a 40 KB message, with a 2 MB stack: refused with the parser's line, and
// the service goes on.
TEST_F(HostileSystem, DeepNestingIsRefusedAndTheServiceGoesOn) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(startService({"--stack=2097152"}));
  const std::string deep = R"({"msg_type":17,"appid":"TQAA","x":)" + std::string(20000, '[') +
                           std::string(20000, ']') + "}";
  {
    Client c(port_);
    ASSERT_TRUE(c.send(deep));
    ASSERT_TRUE(c.send(std::string(40000, '[')));  // and one never closed
  }
  ASSERT_TRUE(waitFor([&] { return logCount("nested deeper than 64 levels") >= 1; }));
  EXPECT_EQ(registerM(), kReplyTQAA);
  EXPECT_TRUE(service_->running());
}

// The port value outlives a killed service; a user listening there afterwards receives nothing
// from ovlctl send. A regular stop removes the value.
TEST_F(HostileSystem, AListenerOnAPortLeftPublishedReceivesNothing) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_EQ(service_->stop(), 0);
  service_.reset();
  EXPECT_EQ(registeredPort(), 0);

  ASSERT_NO_FATAL_FAILURE(startService());
  const int port = port_;
  service_->signal(SIGKILL);
  service_->wait();
  service_.reset();
  ASSERT_EQ(registeredPort(), port);
  // nobody listens on the port that the value names and writes what it receives to a file. The
  // services of parallel cases share the port series, so the value is pointed at a port that is
  // surely free; which port the stale value names makes no difference.
  const int stale = ovltest::freePort();
  ASSERT_EQ(run(bin("ovlctl"), {"reg", "set", "HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0", "port", "REG_DWORD",
                                std::to_string(stale)}).status,
            0);
  const std::string mine = root() + "/nobody";
  fs::create_directories(mine);
  ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
  const std::string got = mine + "/got.txt";
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1'," + std::to_string(stale) + ")); s.listen(4)\n"
      "open(sys.argv[1] + '.ready','w').close()\n"
      "s.settimeout(20); c,_=s.accept(); c.settimeout(3)\n"
      "data=b''\n"
      "try:\n"
      "  while True:\n"
      "    d=c.recv(4096)\n"
      "    if not d: break\n"
      "    data+=d\n"
      "except Exception: pass\n"
      "open(sys.argv[1],'wb').write(data)\n";
  ovltest::writeFile(root() + "/listen.py", script);
  ovltest::Process listener(ovltest::kSetpriv, asNobody({"/usr/bin/python3", root() + "/listen.py", got}));
  ASSERT_TRUE(waitFor([&] { return fs::exists(got + ".ready"); }, 20s)) << listener.err();
  auto r = run(bin("ovlctl"), {"send", kRegisterM});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("belongs to user 65534"), std::string::npos) << r.err;
  EXPECT_EQ(listener.wait(30s), 0) << listener.err();
  EXPECT_TRUE(fs::exists(got));
  EXPECT_EQ(readFile(got), "");
}

// --- files that root writes ----------------------------------------------------------------

// Control characters in an application's name cannot forge log entries; the log and the
// database are root's alone.
TEST_F(HostileSystem, ForgedLogLinesAreEscapedAndTheFilesAreRootsOnly) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::string forged =
      R"({"msg_type":10,"appid":"","log_type":3,"appname":"M\r\n[2]Tue 14:03:55 2016-05-10\r\nforged","appversion":""})";
  {
    // The registration's reply names the app id; its start event writes the name to the log.
    Client c(port_);
    ASSERT_TRUE(c.send(forged));
    std::string reply = c.receiveUntil("}");
    const std::string tag = "\"appid\": \"";
    auto at = reply.find(tag);
    ASSERT_NE(at, std::string::npos) << reply;
    std::string id = reply.substr(at + tag.size(), reply.find('"', at + tag.size()) - at - tag.size());
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.send(R"({"msg_type":11,"appid":")" + id + R"(","log_type":3})"));
  }
  ASSERT_TRUE(waitFor([&] { return logCount("\\r\\n[2]Tue 14:03:55 2016-05-10\\r\\nforged") >= 1; }))
      << readFile(serviceLog());
  EXPECT_EQ(logCount("\r\nforged"), 0u);
  for (const std::string& f : {serviceLog(), traceDb()}) {
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
  auto r = run(ovltest::kSetpriv, asNobody({"/bin/cat", serviceLog(), traceDb()}));
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
}

// A data folder that another user owns or may write is not used, and the log and the database are
// not opened through symlinks: root's file that nobody chose stays as it was.
TEST_F(HostileSystem, NoFileOfRootsIsWrittenThroughAFolderOrSymlinkOfAnotherUser) {
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string victim = root() + "/victim.txt";
  ovltest::writeFile(victim, "root's own\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  // The log: a symlink in the common data folder.
  fs::create_directories(dataFolder());
  ASSERT_EQ(::symlink(victim.c_str(), serviceLog().c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_EQ(registerM(), kReplyTQAA);
  EXPECT_EQ(service_->stop(), 0);
  service_.reset();
  EXPECT_EQ(readFile(victim), "root's own\n");

  // The fallbacks: the common folder cannot be made, APPDATA is nobody's, TEMP is root's.
  fs::remove_all(root() + "/ProgramData");
  ovltest::writeFile(root() + "/ProgramData", "");
  const std::string appdata = root() + "/home/AppData";
  ASSERT_EQ(::chown(appdata.c_str(), kNobody, kNobody), 0);
  fs::create_directories(appdata + "/Tavrin/ZEL/3.0");
  ASSERT_EQ(::symlink(victim.c_str(), (appdata + "/Tavrin/ZEL/3.0/zel_log.txt").c_str()), 0);
  // The database in TEMP's folder: a symlink too.
  const std::string tempFolder = root() + "/tmp/Tavrin/ZEL/3.0";
  fs::create_directories(tempFolder);
  ASSERT_EQ(::symlink(victim.c_str(), (tempFolder + "/tavrin_zel.db").c_str()), 0);
  ovltest::Process p(bin("OVLService"), {});
  p.wait(30s);  // a database that cannot be opened ends it
  EXPECT_EQ(readFile(victim), "root's own\n");
  struct stat st{};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // What was logged went to TEMP's folder, the service user's own.
  std::string log = readFile(tempFolder + "/zel_log.txt");
  EXPECT_NE(log.find("Get APPDATA Path failed: 5"), std::string::npos) << log;
}

// --- registry hives --------------------------------------------------------------------------

// nobody plants an empty hive and a journal where root's hive used to be: root's HKCR still
// answers, with the server path that the registration wrote.
TEST_F(HostileSystem, HivesAndJournalsPlantedByNobodyDoNotReachRootsActivation) {
  ASSERT_EQ(run(bin("ovlctl"), {"reg", "set", "HKLM\\SOFTWARE\\Made", "v", "REG_SZ", "x"}).status, 0);
  const std::string users = ovl::platform::usersHiveParentDir();
  ASSERT_TRUE(fs::is_directory(users));
  auto planted = run(ovltest::kSetpriv,
                     asNobody({"/bin/sh", "-c",
                               "printf '' > " + users + "/0.hive && head -c 4096 /dev/zero > " + users +
                                   "/0.hive-journal && mkdir " + users + "/0"}));
  ASSERT_EQ(planted.status, 0) << planted.err;
  // Nor can nobody put anything beside root's hive.
  auto beside = run(ovltest::kSetpriv,
                    asNobody({"/bin/sh", "-c", "printf x > " + ovl::platform::userHiveDir() + "/0.hive-journal"}));
  EXPECT_NE(beside.status, 0);
  ASSERT_NO_FATAL_FAILURE(install());
  auto q = run(bin("ovlctl"),
               {"reg", "query", "HKCR\\CLSID\\{A3E4C2D1-5B6F-4E8A-9D17-3C2B1F0E4A56}\\LocalServer32"});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_NE(q.out.find(bin("OVLService")), std::string::npos) << q.out;
  ASSERT_NO_FATAL_FAILURE(startService());
  EXPECT_EQ(registerM(), kReplyTQAA);
}

}  // namespace
