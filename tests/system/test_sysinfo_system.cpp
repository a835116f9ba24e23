// The service's own post of the machine description at start, against a real ovl-statsd, with the
// machine answered by the fixture file.
#include <thread>

#include "tests/harness/registry_values.h"
#include "tests/sysinfo/wmi_fixture.h"
#include "tests/upload/statsd_fixture.h"

namespace {

class SysInfoSystem : public ovltest::StatsdTest {
 protected:
  void SetUp() override {
    StatsdTest::SetUp();
  }
  // Installs the service pointed at this server and starts it; waits until it runs.
  std::unique_ptr<ovltest::Process> startService() {
    EXPECT_EQ(ovltest::run(ovltest::bin("OVLService"), {"/Service"}).status, 0);
    setServerUrl(url());
    auto p = std::make_unique<ovltest::Process>(ovltest::bin("OVLService"), std::vector<std::string>{});
    EXPECT_TRUE(ovltest::waitFor(
        [&] {
          return ovltest::run(ovltest::bin("ovlctl"), {"service", "query", "OVLService"}).out.find("State: RUNNING") !=
                 std::string::npos;
        },
        std::chrono::seconds(30)));
    return p;
  }
  int sysInfoMessages() {
    auto rows = db().rows("SELECT count(*) FROM messages WHERE msg_type = 7");
    return rows.empty() ? -1 : std::stoi(rows[0][0]);
  }
  int posts() {
    auto rows = db().rows("SELECT count(*) FROM requests WHERE method = 'POST' AND target = '/v2/do'");
    return rows.empty() ? -1 : std::stoi(rows[0][0]);
  }
};

}  // namespace

TEST_F(SysInfoSystem, FirstStartPostsTheDescriptionTheSecondDoesNot) {
  startStatsd();
  ovltest::writeFixture(root(), ovltest::windowsMachine());
  {
    auto service = startService();
    ASSERT_TRUE(ovltest::waitFor([&] { return logHas(2, "Post system information successful."); },
                                 std::chrono::seconds(60)))
        << log();
    EXPECT_EQ(service->stop(), 0);
    // What the probe meets is information in the service log, not output for the journal: the
    // service set the process security first, so the probe's own attempt comes too late.
    EXPECT_EQ(service->out(), "");
    EXPECT_TRUE(logHas(2, "Failed to initialize security. Error code = 0x80010119")) << log();
    EXPECT_TRUE(logHas(2, " CPU Name : Contoso CPU"));
  }
  EXPECT_EQ(sysInfoMessages(), 1);
  auto rows = db().rows("SELECT message FROM messages WHERE msg_type = 7");
  ASSERT_EQ(rows.size(), 1u);
  const auto message = ovltest::parseJson(rows[0][0]);
  EXPECT_EQ(message.get<std::string>("app_name"), "OVLService");
  EXPECT_EQ(message.get<std::string>("metrics.resolution"), "1920x1080");
  EXPECT_EQ(message.get<std::string>("cpu.frequency"), "2.40GHz");
  // A first start describes the machine under the id it keeps for every upload.
  const auto guid = ovltest::regString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", "guid");
  ASSERT_TRUE(guid.has_value());
  EXPECT_EQ(guid->size(), 36u);
  EXPECT_EQ(message.get<std::string>("device_id"), *guid);
  {
    auto service = startService();
    ASSERT_TRUE(ovltest::waitFor([&] { return logHas(2, "Don't post system information."); },
                                 std::chrono::seconds(60)))
        << log();
    EXPECT_EQ(service->stop(), 0);
  }
  EXPECT_EQ(sysInfoMessages(), 1);
}

TEST_F(SysInfoSystem, StopDuringTheRetryWaitEndsItAtOnce) {
  startStatsd();
  ovltest::writeFixture(root(), ovltest::windowsMachine());
  fault(R"({"path": "/v2/do", "method": "POST", "count": 1000, "status": 500})");
  auto service = startService();
  // The first post and the first retry failed: the post waits 60 seconds now.
  ASSERT_TRUE(ovltest::waitFor([&] { return posts() >= 2; }, std::chrono::seconds(60)));
  // Well within the wait: the stop wakes it.
  EXPECT_EQ(service->stop(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(logHas(4, "Post system information failed."));
}
