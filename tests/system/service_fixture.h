// Cases that run the real OVLService, installed as the service in the case's root, beside a real
// ovl-statsd of the fixture below it; the service is stopped (and must end with 0) after each case.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/client/OvalithClient.h"
#include "tests/upload/statsd_fixture.h"

namespace ovltest {

class ServiceStatsdTest : public StatsdTest {
 protected:
  void SetUp() override {
    StatsdTest::SetUp();
    if (!std::filesystem::exists(bin("OVLService"))) GTEST_SKIP() << "OVLService not built";
  }
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->stop(), 0) << log();
    }
    service_.reset();
    StatsdTest::TearDown();
  }
  void install(const std::string& program = "OVLService") {
    auto r = run(bin(program), {"/Service"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void startService(const std::string& program = "OVLService", std::map<std::string, std::string> env = {}) {
    service_ = std::make_unique<Process>(bin(program), std::vector<std::string>{}, env);
    ASSERT_TRUE(waitFor([&] { return ctl({"service", "query", "OVLService"}).out.find("State: RUNNING") != std::string::npos; },
                        std::chrono::seconds(20)))
        << log();
  }
  RunResult ctl(std::vector<std::string> args) { return run(bin("ovlctl"), args); }
  // Through the trace interface: the app "Sys" 1.0 starts and reports `count` actions "Tick" with the
  // data "tick:0", "tick:1", ...
  void reportTicks(int count) {
    ovl::client::ComInit com;
    ovl::client::OvalithClient client;
    ASSERT_TRUE(SUCCEEDED(client.connect()));
    LONG h = 0;
    ASSERT_EQ(client.initService("Sys", "1.0", &h), S_OK);
    ASSERT_EQ(client.logAppEvent(h, 3), S_OK);
    for (int i = 0; i < count; ++i) ASSERT_EQ(client.logAppAction(h, "Tick", "tick:" + std::to_string(i)), S_OK);
  }
  // The loopback port the running service published.
  std::string loopbackPort() {
    auto port = ctl({"reg", "query", "HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0", "port"}).out;
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    return port;
  }

  std::unique_ptr<Process> service_;
};

}  // namespace ovltest
