// The whole system: the real OVLService (its short-timing build: post and drop rounds of a second),
// ovl-statsd and ovl-msgcenter as processes. Strategies pushed through the message center take
// effect, checked by what the statistics server receives and what the trace database holds; an APP
// push during a stream of actions loses none; the message center killed and started again is
// reconnected while uploads go on; a stop during pushes and uploads loses nothing accepted; a
// listener of another user on the message center's port while it is down is never talked to.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/client/OvalithClient.h"
#include "tests/harness/foreign_listener.h"
#include "tests/upload/statsd_fixture.h"

namespace {

using ovltest::bin;
using ovltest::run;
using ovltest::waitFor;
using Row = ovltest::SqliteReader::Row;

constexpr auto kLong = std::chrono::seconds(120);
const std::string kZelKey = "HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0";
const std::string kSysKey = "S0123456789abcde";

std::string statsdConfig(const std::string& sysKey = kSysKey) {
  return R"({"apps": [{"name": "Sys", "id": 21, "start": true, "key": ")" + sysKey +
         R"("}, {"name": "M", "id": 22, "start": true}], "post": {"start": true, "period": 1}, "time_offset": 0})";
}
std::string appDoc(bool mOn) {
  return std::string(R"({"msg_type": "100", "products": [{"id": "21", "name": "Sys", "start": "true"},)") +
         R"( {"id": "22", "name": "M", "start": ")" + (mOn ? "true" : "false") + R"("}]})";
}
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
std::int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class BridgeSystem : public ovltest::StatsdTest {
 protected:
  void SetUp() override {
    StatsdTest::SetUp();
    if (!std::filesystem::exists(bin("ovl_quick_service"))) GTEST_SKIP() << "ovl_quick_service not built";
    if (::geteuid() != 0) GTEST_SKIP() << "registering the servers writes the machine hive";
    // The message center at a free port, registered so that the service's bridge starts it.
    msgCenterPort_ = ovltest::freePort();
    ASSERT_EQ(ctl({"reg", "set", "HKLM\\SOFTWARE\\Hollicore\\BXN\\2.0", "port", "REG_DWORD",
                   std::to_string(msgCenterPort_)}).status, 0);
    auto r = run(bin("ovl-msgcenter"), {"-RegServer", "--lifetime", "600"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override {
    client_.reset();
    com_.reset();
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << log();
    }
    service_.reset();
    stopMsgCenter();
    StatsdTest::TearDown();
  }

  // The statistics server and the service, running; the message center is left to the service.
  void startService() {
    startStatsd(statsdConfig());
    setServerUrl(url());
    auto r = run(bin("ovl_quick_service"), {"/Service"});
    ASSERT_EQ(r.status, 0) << r.err;
    service_ = std::make_unique<ovltest::Process>(bin("ovl_quick_service"), std::vector<std::string>{},
                                                  std::map<std::string, std::string>{{"OVL_TEST_EXIT_BUDGET", "100000000"}});
    ASSERT_TRUE(waitFor([&] { return ctl({"service", "query", "OVLService"}).out.find("State: RUNNING") != std::string::npos; },
                        std::chrono::seconds(30)))
        << log();
  }
  void startAll() {
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_TRUE(waitFor([&] { return logCount(2, "ZEL Online succeed.") == 1; }, kLong)) << log();
    // The strategies fetched at start are in place once both applications have their ids.
    ASSERT_TRUE(waitFor([&] { return logHas(2, "Recv KEY strategy."); }, kLong)) << log();
    com_ = std::make_unique<ovl::client::ComInit>();
    client_ = std::make_unique<ovl::client::OvalithClient>();
    ASSERT_TRUE(SUCCEEDED(client_->connect()));
    ASSERT_EQ(client_->initService("Sys", "1.0", &sys_), S_OK);
    ASSERT_EQ(client_->initService("M", "", &m_), S_OK);
  }
  ovltest::RunResult ctl(std::vector<std::string> args) { return run(bin("ovlctl"), args); }

  // A strategy as the statistics side pushes it: enciphered with the default key, a server message
  // (type 105) to the client "ZEL". Returns the connections it reached.
  std::string pushStrategy(const std::string& doc) {
    auto enc = ctl({"cipher", "encrypt", doc});
    EXPECT_EQ(enc.status, 0) << enc.err;
    auto r = ctl({"msgcenter", "push", "ZEL", "105", trimmed(enc.out)});
    EXPECT_EQ(r.status, 0) << r.err;
    return trimmed(r.out);
  }
  std::string shift() { return trimmed(ctl({"reg", "query", kZelKey, "shift"}).out); }
  // The message-center client's own log in the service.
  std::string clientLog() { return ovltest::readFile(root() + "/ProgramData/Tavrin/BXN/2.0/bxn_ZEL_log.txt"); }
  int clientLogCount(const std::string& piece) {
    const std::string l = clientLog();
    int n = 0;
    for (auto at = l.find(piece); at != std::string::npos; at = l.find(piece, at + 1)) ++n;
    return n;
  }
  int msgCenterPid() {
    std::ifstream f(root() + "/msgcenter/ovl-msgcenter.pid");
    int pid = 0;
    f >> pid;
    return pid;
  }
  void stopMsgCenter() {
    const int pid = msgCenterPid();
    if (pid > 0 && ::kill(pid, SIGTERM) == 0) {
      EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0 || !std::filesystem::exists(root() + "/msgcenter/ovl-msgcenter.pid"); },
                          std::chrono::seconds(20)));
    }
  }

  // Whether a report of M is collected now: a refused event says so in the log during the call.
  bool mCollected() {
    const std::string refused = "DataBase is not ready for AppId [TQAA] with event [1].";
    const int before = logCount(2, refused);
    EXPECT_EQ(client_->logAppEvent(m_, 1), S_OK);
    return logCount(2, refused) == before;
  }
  void report(LONG handle, const std::string& prefix, int from, int count) {
    for (int i = from; i < from + count; ++i)
      ASSERT_EQ(client_->logAppAction(handle, "Tick", prefix + std::to_string(i)), S_OK);
  }
  // Data of the actions stored for an application, and of those received deciphered under its id.
  std::set<std::string> stored(const std::string& name) {
    std::set<std::string> out;
    ovltest::SqliteReader trace(traceDb());
    if (auto t = trace.scalar("SELECT appId FROM AppInfoTbl WHERE name = '" + name + "'"))
      for (const Row& r : trace.rows("SELECT data FROM \"" + *t + "\"")) out.insert(r[0]);
    return out;
  }
  std::map<std::string, int> received(int appId) {
    std::map<std::string, int> out;
    for (const Row& r : db().rows("SELECT a.data FROM actions a JOIN messages m ON m.id = a.message_id WHERE m.app_id = " +
                                  std::to_string(appId) + " AND m.deciphered = 1"))
      ++out[r[0]];
    return out;
  }
  int scalarInt(const std::string& sql) {
    auto v = db().scalar(sql);
    return v ? std::stoi(*v) : -1;
  }
  // prefix0 .. prefix(count-1): each received once, or still stored and not received; with
  // allReceived, every one received.
  void expectEachOnce(const std::string& name, int appId, const std::string& prefix, int count, bool allReceived) {
    const auto got = received(appId);
    const auto kept = stored(name);
    int missing = 0;
    for (int i = 0; i < count; ++i) {
      const std::string d = prefix + std::to_string(i);
      const int times = got.count(d) ? got.at(d) : 0;
      const int total = times + static_cast<int>(kept.count(d));
      if (total != 1 || times > 1 || (allReceived && times != 1)) {
        ADD_FAILURE() << d << ": received " << times << " times, stored " << kept.count(d);
        if (++missing > 10) return;
      }
    }
  }
  // Every one received, and gone from the table: a pass deletes what it posted only after its posts.
  bool allReceived(const std::string& name, int appId, const std::string& prefix, int count) {
    const auto got = received(appId);
    const auto kept = stored(name);
    for (int i = 0; i < count; ++i)
      if (!got.count(prefix + std::to_string(i)) || kept.count(prefix + std::to_string(i))) return false;
    return true;
  }

  int msgCenterPort_ = 0;
  std::unique_ptr<ovltest::Process> service_;
  std::unique_ptr<ovl::client::ComInit> com_;
  std::unique_ptr<ovl::client::OvalithClient> client_;
  LONG sys_ = 0, m_ = 0;
};

}  // namespace

TEST_F(BridgeSystem, PushedStrategiesTakeEffect) {
  startAll();

  // APP with M off: M's reports are no longer stored; Sys's go on.
  EXPECT_EQ(pushStrategy(appDoc(false)), "1");
  ASSERT_TRUE(waitFor([&] { return !mCollected(); }, kLong)) << log();
  EXPECT_EQ(ovltest::SqliteReader(traceDb()).rows("SELECT app_id, app_name, start FROM AppStrategyTbl ORDER BY id"),
            (std::vector<Row>{{"21", "Sys", "1"}, {"22", "M", "0"}}));
  report(m_, "off:", 0, 20);
  report(sys_, "app:", 0, 20);
  ASSERT_TRUE(waitFor([&] { return allReceived("Sys", 21, "app:", 20); }, kLong)) << log();
  EXPECT_TRUE(stored("M").empty());
  EXPECT_EQ(scalarInt("SELECT count(*) FROM actions WHERE data LIKE 'off:%'"), 0);
  // On again: M's reports are stored and arrive.
  EXPECT_EQ(pushStrategy(appDoc(true)), "1");
  ASSERT_TRUE(waitFor([&] { return mCollected(); }, kLong)) << log();
  report(m_, "on:", 0, 20);
  ASSERT_TRUE(waitFor([&] { return allReceived("M", 22, "on:", 20); }, kLong)) << log();
  expectEachOnce("M", 22, "on:", 20, true);

  // KEY: the server now deciphers Sys with a new key; the service enciphers with the old one until
  // the new one is pushed.
  const std::string newKey = "N0123456789abcde";
  config(statsdConfig(newKey));
  report(sys_, "old:", 0, 5);
  ASSERT_TRUE(waitFor([&] { return scalarInt("SELECT count(*) FROM messages WHERE app_id = 21 AND deciphered = 0") >= 1; }, kLong))
      << log();
  EXPECT_TRUE(received(21).count("old:0") == 0);
  const int keys = logCount(2, "Recv KEY strategy.");
  EXPECT_EQ(pushStrategy(R"({"msg_type": "101", "keys": [{"id": "21", "value": ")" + newKey + R"("}]})"), "1");
  ASSERT_TRUE(waitFor([&] { return logCount(2, "Recv KEY strategy.") == keys + 1; }, kLong)) << log();
  report(sys_, "new:", 0, 20);
  ASSERT_TRUE(waitFor([&] { return allReceived("Sys", 21, "new:", 20); }, kLong)) << log();
  expectEachOnce("Sys", 21, "new:", 20, true);

  // POST off: no uploads through eleven drop rounds (the drop timer's line), the reports stay;
  // on again: they arrive.
  EXPECT_EQ(pushStrategy(R"({"msg_type": "102", "start": "false", "period": "1"})"), "1");
  ASSERT_TRUE(waitFor([&] { return logHas(2, "start post: 0, period: 1"); }, kLong)) << log();
  report(sys_, "post:", 0, 20);
  ASSERT_TRUE(waitFor([&] { return logHas(2, "Drop Timer Expired."); }, kLong)) << log();
  EXPECT_EQ(scalarInt("SELECT count(*) FROM actions WHERE data LIKE 'post:%'"), 0);
  EXPECT_EQ(stored("Sys").size(), 20u);
  EXPECT_EQ(pushStrategy(R"({"msg_type": "102", "start": "true", "period": "1"})"), "1");
  ASSERT_TRUE(waitFor([&] { return allReceived("Sys", 21, "post:", 20); }, kLong)) << log();
  ASSERT_TRUE(waitFor([&] { return stored("Sys").empty(); }, kLong));
  expectEachOnce("Sys", 21, "post:", 20, true);

  // TIME: "shift" follows the server's clock; a TIME that does not parse changes nothing. A 105
  // behind it makes the server receive a machine description (type 7) at once.
  const std::int64_t ahead = wallNow() + 50000;
  EXPECT_EQ(pushStrategy(R"({"msg_type": "103", "server_time": ")" + std::to_string(ahead) + R"("})"), "1");
  ASSERT_TRUE(waitFor([&] { return !shift().empty() && std::stoll(shift()) > 49000; }, kLong)) << log();
  const std::string moved = shift();
  EXPECT_LE(std::stoll(moved), 50000);
  ASSERT_TRUE(waitFor([&] { return scalarInt("SELECT count(*) FROM messages WHERE msg_type = '7'") == 1; }, kLong)) << log();
  // Past the next second first: the shift is whole seconds, so a TIME applied again would now move it.
  const std::int64_t seen = wallNow();
  ASSERT_TRUE(waitFor([&] { return wallNow() > seen; }));
  EXPECT_EQ(pushStrategy(R"({"msg_type": "103", "server_time": "soon"})"), "1");
  EXPECT_EQ(pushStrategy(R"({"msg_type": "105"})"), "1");
  ASSERT_TRUE(waitFor([&] { return scalarInt("SELECT count(*) FROM messages WHERE msg_type = '7'") == 2; }, kLong)) << log();
  EXPECT_EQ(db().rows("SELECT json_extract(message, '$.app_name') FROM messages WHERE msg_type = '7'"),
            (std::vector<Row>{{"OVLService"}, {"OVLService"}}));
  EXPECT_EQ(logCount(2, "Recv TIME strategy."), 3) << log();  // the fetched one, the pushed two
  EXPECT_EQ(shift(), moved);
}

TEST_F(BridgeSystem, AnAppPushDuringFiveThousandActionsLosesNone) {
  constexpr int kActions = 5000;
  startAll();
  std::atomic<bool> reporting{true};
  std::thread reporter([&] {
    ovl::client::ComInit com;
    ovl::client::OvalithClient c;
    LONG h = 0;
    if (SUCCEEDED(c.connect()) && c.initService("Sys", "1.0", &h) == S_OK)
      for (int i = 0; i < kActions; ++i) c.logAppAction(h, "Tick", "s:" + std::to_string(i));
    reporting.store(false);
  });
  int pushes = 0;
  while (reporting.load() || pushes < 2) {
    EXPECT_EQ(pushStrategy(appDoc(pushes % 2 == 1)), "1");
    ++pushes;
  }
  reporter.join();
  ASSERT_TRUE(waitFor([&] { return logCount(2, "Recv APP strategy.") == pushes + 1; }, kLong)) << log();
  ASSERT_TRUE(waitFor([&] { return allReceived("Sys", 21, "s:", kActions); }, kLong)) << log();
  ASSERT_TRUE(waitFor([&] { return stored("Sys").empty(); }, kLong));
  expectEachOnce("Sys", 21, "s:", kActions, true);
  EXPECT_FALSE(logContains("Rollback")) << log();
}

TEST_F(BridgeSystem, TheMessageCenterKilledAndStartedAgainIsReconnectedWhileUploadsGoOn) {
  startAll();
  const int pid = msgCenterPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; }));
  ASSERT_TRUE(waitFor([&] { return logHas(2, "ZEL Online failed, code=0"); }, kLong)) << log();
  // Uploads over HTTP go on without it.
  report(sys_, "down:", 0, 40);
  ASSERT_TRUE(waitFor([&] { return allReceived("Sys", 21, "down:", 40); }, kLong)) << log();
  // Started again, as any COM client starts it: the bridge reconnects and logs in.
  ASSERT_EQ(ctl({"msgcenter", "clients"}).status, 0);
  ASSERT_TRUE(waitFor([&] { return logCount(2, "ZEL Online succeed.") == 2; }, std::chrono::seconds(180))) << log();
  report(sys_, "up:", 0, 40);
  const std::int64_t ahead = wallNow() + 7000;
  EXPECT_EQ(pushStrategy(R"({"msg_type": "103", "server_time": ")" + std::to_string(ahead) + R"("})"), "1");
  ASSERT_TRUE(waitFor([&] { return !shift().empty() && std::stoll(shift()) > 6000; }, kLong)) << log();
  ASSERT_TRUE(waitFor([&] { return allReceived("Sys", 21, "up:", 40); }, kLong)) << log();
  expectEachOnce("Sys", 21, "down:", 40, true);
  expectEachOnce("Sys", 21, "up:", 40, true);
}

TEST_F(BridgeSystem, AStopWhilePushesAndUploadsRunIsCleanAndLosesNothing) {
  constexpr int kActions = 3000;
  startAll();
  fault(R"({"path": "/v2/do", "method": "POST", "count": 100000, "delay_ms": 20})");
  report(sys_, "t:", 0, kActions);
  std::atomic<bool> pushing{true};
  std::thread pusher([&] {
    const std::vector<std::string> docs{appDoc(true), R"({"msg_type": "102", "start": "true", "period": "0"})",
                                        R"({"msg_type": "103", "server_time": ")" + std::to_string(wallNow()) + R"("})",
                                        R"({"msg_type": "105"})"};
    for (int i = 0; pushing.load(); ++i) {
      auto enc = run(bin("ovlctl"), {"cipher", "encrypt", docs[i % docs.size()]});
      run(bin("ovlctl"), {"msgcenter", "push", "ZEL", "105", trimmed(enc.out)});
    }
  });
  ASSERT_TRUE(waitFor([&] { return received(21).size() >= 200 && logCount(2, "Recv APP strategy.") >= 3; }, kLong)) << log();
  client_.reset();
  EXPECT_EQ(service_->stop(std::chrono::seconds(60)), 0) << log();
  service_.reset();
  pushing.store(false);
  pusher.join();
  EXPECT_TRUE(logHas(2, "Stop OVLService done.")) << log();
  expectEachOnce("Sys", 21, "t:", kActions, false);
  EXPECT_LT(received(21).size(), static_cast<size_t>(kActions));
}

// While the message center is down its port is free, and nobody listens there, answering a login
// with "online" and a TIME push: the service sends it nothing and takes nothing from it, says so
// once in its client's log, and goes on trying; once the real message center (root's) holds the
// port, the service logs in and a pushed TIME moves the shift.
TEST_F(BridgeSystem, ANobodysListenerOnTheMessageCenterPortIsNeverTalkedTo) {
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);  // nobody reaches its folder
  const std::int64_t ahead = wallNow() + 50000;
  auto enc = ctl({"cipher", "encrypt", R"({"msg_type": "103", "server_time": ")" + std::to_string(ahead) + R"("})"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  auto body = run("/usr/bin/base64", {"-w0"}, trimmed(enc.out));
  ASSERT_EQ(body.status, 0) << body.err;
  const std::string greeting =
      R"({"version":"3.0","msgtype":"301","guid":"g","appclientid":"ZEL","dstuserid":"u"})"
      R"({"version":"3.0","msgtype":"105","guid":"g","appclientid":"ZEL","dstuserid":"u","msgid":"s1","msgbody":")" +
      trimmed(body.out) + R"("})";
  auto squatter = std::make_unique<ovltest::ForeignListener>(
      root() + "/squatter", msgCenterPort_, greeting, ovltest::ForeignListener::After::kKeepOpen, std::chrono::seconds(180));
  ASSERT_TRUE(squatter->listening()) << squatter->err();
  // The message center the service activates cannot listen and ends; the bridge keeps trying.
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_TRUE(waitFor([&] { return squatter->accepted() >= 3 || squatter->bytesReceived() > 0; }, kLong)) << clientLog();
  ASSERT_TRUE(waitFor([&] { return logHas(2, "Recv TIME strategy."); }, kLong)) << log();  // the one fetched at start
  EXPECT_EQ(squatter->bytesReceived(), 0u) << squatter->received();
  EXPECT_EQ(clientLogCount("is owned by uid 65534, not trusted"), 1) << clientLog();
  EXPECT_EQ(logCount(2, "Recv TIME strategy."), 1) << log();
  EXPECT_TRUE(shift().empty() || std::stoll(shift()) < 1000) << shift();
  EXPECT_FALSE(logHas(2, "ZEL Online succeed.")) << log();
  EXPECT_FALSE(logHas(2, "ZEL Online failed, code=4")) << log();

  // The real message center on the port, started as any COM client starts it.
  squatter.reset();
  ASSERT_EQ(ctl({"msgcenter", "clients"}).status, 0);
  ASSERT_TRUE(waitFor([&] { return logCount(2, "ZEL Online succeed.") == 1; }, std::chrono::seconds(180))) << log();
  EXPECT_EQ(pushStrategy(R"({"msg_type": "103", "server_time": ")" + std::to_string(ahead) + R"("})"), "1");
  ASSERT_TRUE(waitFor([&] { return !shift().empty() && std::stoll(shift()) > 49000; }, kLong)) << log();
  EXPECT_EQ(clientLogCount("is owned by uid 65534, not trusted"), 1) << clientLog();
}
