// Cases that run OvScheduler in this process against a real ovl-statsd: a fresh root, log and trace
// database per case, the server on a free loopback port with its admin interface, short timings.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/OvDatabase.h"
#include "store/OvDatabase_test.h"
#include "tests/harness/test_clock.h"
#include "tests/upload/statsd_fixture.h"
#include "upload/OvScheduler.h"

namespace ovltest {

inline const std::string kAppKey = "K0123456789abcde";
// M is collected under its own key, Other under the default key.
inline std::string statsdConfig(bool postStart = true, int period = 1) {
  return R"({"apps": [{"name": "M", "id": 12, "start": true, "key": ")" + kAppKey +
         R"("}, {"name": "Other", "id": 13, "start": true}], "post": {"start": )" + (postStart ? "true" : "false") +
         R"(, "period": )" + std::to_string(period) + R"(}, "time_offset": 0})";
}

class SchedulerTest : public StatsdTest {
 protected:
  void SetUp() override {
    StatsdTest::SetUp();
    ZEL::resetOvDatabaseForTest();
  }
  void TearDown() override {
    scheduler.reset();
    ZEL::resetOvDatabaseForTest();
    StatsdTest::TearDown();
  }

  // The server with the configuration, and the service key (with the URL) in the registry.
  void serve(const std::string& config = statsdConfig()) {
    startStatsd(config);
    setServerUrl(url());
  }
  ZEL::SchedulerSettings quick() {
    ZEL::SchedulerSettings s;
    s.postPeriod = 1;
    s.minPostPeriod = 1;
    s.dropPeriod = 1;
    s.startPause = std::chrono::milliseconds(0);
    s.clockSleep = std::chrono::milliseconds(50);
    s.http.connect = std::chrono::milliseconds(5000);
    s.http.transfer = std::chrono::milliseconds(10000);
    s.server = setting();
    s.requestExit = [this] { ++exits; };
    return s;
  }
  // These cases watch the uploads: the machine description, which has tests of its own (here and at
  // the service's level), posts nothing unless a case asks for it.
  ZEL::OvScheduler& make(ZEL::SchedulerSettings s) {
    if (!s.postSysInfoAtStart) s.postSysInfoAtStart = [](ZEL::OvScheduler&) {};
    if (!s.postSysInfoNow) s.postSysInfoNow = [](ZEL::OvScheduler&) {};
    scheduler = std::make_unique<ZEL::OvScheduler>(std::move(s));
    return *scheduler;
  }
  ZEL::OvDatabase& store() { return *ZEL::OvDatabase::GetInstance(); }

  // An application with its action table; returns its app id.
  std::string addApp(const std::string& name, const std::string& appId) {
    EXPECT_TRUE(store().InsertAppInfo({appId, name, "1.0"}));
    EXPECT_TRUE(store().CreateActionTable(appId));
    return appId;
  }
  // Actions whose data is "prefix:i" for i in [from, from + n), in one transaction.
  void addActions(const std::string& appId, int n, int from = 0, const std::string& prefix = "row") {
    ASSERT_TRUE(store().Begin());
    for (int i = from; i < from + n; ++i)
      ASSERT_TRUE(store().InsertAction({5, appId, "key", i, prefix + ":" + std::to_string(i)}));
    ASSERT_TRUE(store().Commit());
  }
  // Events of M whose type is 0 to 4 and version "v:i".
  void addEvents(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(store().InsertEvent({i % 5, "M", "v:" + std::to_string(i), false}));
  }

  // Data of every action row the server received, with how often.
  std::map<std::string, int> receivedActions() {
    std::map<std::string, int> out;
    for (const auto& r : db().rows("SELECT data FROM actions")) ++out[r[0]];
    return out;
  }
  // The data column of an app's table in the trace database.
  std::vector<std::string> storedActions(const std::string& appId) {
    std::vector<std::string> out;
    for (const auto& r : SqliteReader(traceDb()).rows("SELECT data FROM \"" + store().ActionTableName(appId) +
                                                      "\" ORDER BY id"))
      out.push_back(r[0]);
    return out;
  }
  // A REG_SZ value of the service key, "" when missing.
  std::string registryText(const char* name) {
    Regkey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kZelKeyPath, KEY_READ) != ERROR_SUCCESS) return {};
    char buf[1024] = {};
    ULONG n = sizeof buf;
    if (key.QueryStringValue(name, buf, &n) != ERROR_SUCCESS) return {};
    return std::string(buf);
  }
  int messageCount(const std::string& where = "1") {
    auto n = db().scalar("SELECT count(*) FROM messages WHERE " + where);
    return n ? std::stoi(*n) : -1;
  }
  // Fails the nth POST of an upload from now on (1 = the next), count times, with a 500.
  void failPost(int nth, int count = 1) {
    fault(R"({"path": "/v2/do", "method": "POST", "skip": )" + std::to_string(nth - 1) +
          R"(, "count": )" + std::to_string(count) + R"(, "status": 500})");
  }

  std::unique_ptr<ZEL::OvScheduler> scheduler;
  std::atomic<int> exits{0};
};

}  // namespace ovltest
