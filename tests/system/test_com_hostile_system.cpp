// What a hostile local user can try against the real OVLService's COM endpoint: hundreds of idle
// connections, and connections that announce large calls and never finish them. The user (nobody)
// is refused beyond its share, told why, and bounded in memory; everybody else is served meanwhile.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service/client/OvalithClient.h"
#include "tests/harness/ovltest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens N connections to the endpoint as the user running it, optionally sends each the bytes of
// a file, then reports, a line each: how many the server had closed after 3 s, and after 14 s.
const char* kIdleScript = R"(
import socket, sys, time, select
path, n = sys.argv[1], int(sys.argv[2])
payload = open(sys.argv[3], 'rb').read() if len(sys.argv) > 3 else b''
conns = []
for i in range(n):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    if payload:
        try: s.sendall(payload)
        except OSError: pass
    conns.append(s)
def closed():
    c = 0
    for s in conns:
        r, _, _ = select.select([s], [], [], 0)
        if r:
            try:
                while True:
                    d = s.recv(65536)
                    if not d: c += 1; break
                    r, _, _ = select.select([s], [], [], 0)
                    if not r: break
            except OSError: c += 1
    return c
time.sleep(3); print(closed(), flush=True)
time.sleep(11); print(closed(), flush=True)
)";

class ComHostileSystem : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);  // a machine's folders are open to its users
    ASSERT_EQ(ovltest::run(ovltest::bin("OVLService"), {"/Service"}).status, 0);
    service_ = std::make_unique<ovltest::Process>(ovltest::bin("OVLService"), std::vector<std::string>{});
    ASSERT_TRUE(ovltest::waitFor([&] { return log().find("Start OVLService done.") != std::string::npos; }, 20s));
    ASSERT_TRUE(ovltest::waitFor([&] { return !endpoint().empty(); }, 20s));
    ovltest::writeFile(root() + "/conns.py", kIdleScript);
    ::chmod((root() + "/conns.py").c_str(), 0644);
  }
  void TearDown() override {
    if (service_) service_->stop();
    RootTest::TearDown();
  }
  std::string log() const { return ovltest::readFile(serviceLog()); }
  std::string endpoint() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() + "/com", ec))
      if (e.path().extension() == ".sock") return e.path().string();
    return {};
  }
  long rssKb() const {
    std::string status = ovltest::readFile("/proc/" + std::to_string(service_->pid()) + "/status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
  }
  // A well-behaved client of root's: registers and reports, every call answered S_OK.
  static void wellBehaved() {
    ovl::client::ComInit com;
    ovl::client::OvalithClient client;
    ASSERT_EQ(client.connect(), S_OK);
    LONG h = 0;
    ASSERT_EQ(client.initService("Polite", "1", &h), S_OK);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(client.logAppAction(h, "Tick", std::to_string(i)), S_OK);
  }
  ovltest::Process nobody(int connections, const std::string& payload = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", root() + "/conns.py", endpoint(), std::to_string(connections)};
    if (!payload.empty()) {
      ovltest::writeFile(root() + "/payload", payload);
      ::chmod((root() + "/payload").c_str(), 0644);
      args.push_back(root() + "/payload");
    }
    return ovltest::Process(ovltest::kSetpriv, ovltest::asUser("nobody", args));
  }
  std::unique_ptr<ovltest::Process> service_;
};

}  // namespace

// 200 idle connections of nobody's: 64 are its share, the rest are refused at once and logged once;
// root's client is served meanwhile; after the idle time-out nobody holds none.
TEST_F(ComHostileSystem, IdleConnectionsOfOneUserLeaveRoomForOthers) {
  auto attacker = nobody(200);
  ASSERT_TRUE(ovltest::waitFor([&] { return log().find("user 65534: the user's share of connections is taken") != std::string::npos; }, 20s));
  wellBehaved();
  EXPECT_EQ(attacker.wait(30s), 0) << attacker.err();
  std::string out = attacker.out();
  int early = -1, late = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &early, &late), 2) << out;
  EXPECT_EQ(early, 200 - 64) << "beyond the user's share, refused";
  EXPECT_EQ(late, 200) << "connections that hold no object are closed after the idle time-out";
  std::string text = log();
  size_t lines = 0;
  for (auto p = text.find("the user's share of connections is taken"); p != std::string::npos;
       p = text.find("the user's share of connections is taken", p + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << "a refusal is logged at most once a minute per user";
  wellBehaved();
}

// 100 connections each announcing a call of 1 MiB and sending all of it but one byte: the user's
// bound closes them, the service does not grow by their 100 MiB, and root's client is served.
TEST_F(ComHostileSystem, UnfinishedLargeCallsAreBoundedPerUser) {
  const long before = rssKb();
  ASSERT_GT(before, 0);
  // Header: magic, version 1, InvokeRequest (5), two zero bytes, call id 1, payload length 1 MiB;
  // then all of the payload but its last byte.
  std::string frame("OVLC\x01\x05\x00\x00\x01\x00\x00\x00\x00\x00\x10\x00", 16);
  frame.append((1 << 20) - 1, '\0');
  auto attacker = nobody(100, frame);
  wellBehaved();
  EXPECT_EQ(attacker.wait(60s), 0) << attacker.err();
  std::string out = attacker.out();
  int early = -1, late = -1;
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &early, &late), 2) << out;
  EXPECT_GE(early, 90) << "past the user's 8 MiB of incomplete calls, connections are closed";
#ifndef __SANITIZE_ADDRESS__
  // (AddressSanitizer keeps freed memory in quarantine, so the figure says nothing under it.)
  EXPECT_LT(rssKb() - before, 32 * 1024) << "the service holds far less than the 100 MiB sent";
#endif
  EXPECT_NE(log().find("bytes of incomplete calls waiting; connection"), std::string::npos);
  wellBehaved();
}
