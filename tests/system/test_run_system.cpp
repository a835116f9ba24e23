// The run script behind `make run`, as a user meets it: everything started in the root, a report
// and a pushed strategy seen at the statistics server, a second run refused without a change, and
// Ctrl-C (SIGINT to the script's process group) leaving no process of the root running.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/log_root_test.h"
#include "tests/harness/ovltest.h"

namespace {

using ovltest::bin;
using ovltest::run;
using ovltest::waitFor;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class RunScriptSystem : public ovltest::LogRootTest {
 protected:
  void SetUp() override {
    LogRootTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the run installs a service, which writes the machine hive";
    if (!std::filesystem::exists(bin("OVLService"))) GTEST_SKIP() << "OVLService not built";
  }
  void TearDown() override {
    if (script_) {
      ::kill(-script_->pid(), SIGINT);
      script_->wait(std::chrono::seconds(60));
    }
    script_.reset();
    // The run stops the message center it started; should it not have, it goes now.
    const std::string pid = trimmed(ovltest::readFile(root() + "/msgcenter/ovl-msgcenter.pid"));
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
    LogRootTest::TearDown();
  }
  ovltest::RunResult ctl(std::vector<std::string> args) { return run(bin("ovlctl"), args); }
  std::string script() const { return std::string(OVL_SOURCE_DIR) + "/scripts/run.sh"; }
  std::string buildDir() const { return std::filesystem::path(ovltest::binDir()).parent_path().string(); }
  // Processes whose environment names this case's root.
  std::vector<int> processesOfRoot() {
    std::vector<int> pids;
    const std::string mark = "OVL_ROOT=" + root();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
      std::string env = ovltest::readFile(entry.path().string() + "/environ");
      for (std::size_t at = 0; at < env.size();) {
        const std::size_t end = env.find('\0', at);
        if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, mark) == 0) {
          pids.push_back(std::stoi(name));
          break;
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    return pids;
  }

  std::unique_ptr<ovltest::Process> script_;
};

}  // namespace

TEST_F(RunScriptSystem, StartsAllThreeShowsAReportAndAPushAndCtrlCLeavesNothing) {
  // The message center at a port picked now; the run keeps what the registry holds.
  ASSERT_EQ(ctl({"reg", "set", "HKLM\\SOFTWARE\\Hollicore\\BXN\\2.0", "port", "REG_DWORD",
                 std::to_string(ovltest::freePort())}).status, 0);
  script_ = std::make_unique<ovltest::Process>("/bin/bash", std::vector<std::string>{script(), buildDir()});
  ASSERT_TRUE(waitFor([&] { return script_->out().find("OVLService runs; loopback log port: 127.0.0.1:") != std::string::npos; },
                      std::chrono::seconds(60)))
      << script_->out() << script_->err();
  const std::string out = script_->out();
  for (const char* line : {"ovl-statsd:      http://127.0.0.1:", "ovl-msgcenter:   127.0.0.1:", "ovlctl statsd messages",
                           "ovlctl msgcenter push ZEL 105"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  ASSERT_TRUE(waitFor([&] { return logHas(2, "ZEL Online succeed."); }, std::chrono::seconds(60))) << log();

  // A second run of the root is refused and changes nothing.
  const std::string config = ovltest::readFile(root() + "/statsd.json");
  const std::string url = ctl({"reg", "query", "HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0", "server_url"}).out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{script(), "--check"},
                                               std::vector<std::string>{script(), buildDir()}}) {
    auto second = run("/bin/bash", args);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("is going on already"), std::string::npos) << second.err;
  }
  EXPECT_EQ(ovltest::readFile(root() + "/statsd.json"), config);
  EXPECT_EQ(ctl({"reg", "query", "HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0", "server_url"}).out, url);

  // The walk-through: a report, then a POST strategy with period 0 pushed: the pass runs at once.
  auto h = ctl({"trace", "init", "MyApp", "1.0"});
  ASSERT_EQ(h.status, 0) << h.err;
  ASSERT_EQ(ctl({"trace", "action", trimmed(h.out), "Click", "walked-through"}).status, 0);
  auto enc = ctl({"cipher", "encrypt", R"({"msg_type": "102", "start": "true", "period": "0"})"});
  ASSERT_EQ(enc.status, 0);
  auto pushed = ctl({"msgcenter", "push", "ZEL", "105", trimmed(enc.out)});
  EXPECT_EQ(trimmed(pushed.out), "1") << pushed.err;
  ASSERT_TRUE(waitFor([&] {
    const std::string m = ctl({"statsd", "messages"}).out;
    return m.find("app_id=1 msg_type=5") != std::string::npos && m.find("walked-through") != std::string::npos;
  }, std::chrono::seconds(50))) << ctl({"statsd", "messages"}).out << log();
  EXPECT_TRUE(logHas(2, "start post: 1, period: 0"));
  // The run registers the message center with its fault calls: one that reaches no connection is
  // answered, not refused.
  auto fault = ctl({"msgcenter", "fault", "no-such-client", "drop"});
  EXPECT_EQ(fault.status, 1) << fault.err;
  EXPECT_EQ(trimmed(fault.out), "0");

  // Ctrl-C: the service stops through its stop routine, then the others; no process of the root is left.
  ASSERT_FALSE(processesOfRoot().empty());
  ASSERT_EQ(::kill(-script_->pid(), SIGINT), 0);
  EXPECT_EQ(script_->wait(std::chrono::seconds(60)), 0) << script_->out() << script_->err();
  script_.reset();
  EXPECT_TRUE(logHas(2, "Stop OVLService done.")) << log();
  EXPECT_TRUE(waitFor([&] { return processesOfRoot().empty(); }, std::chrono::seconds(20)))
      << ::testing::PrintToString(processesOfRoot());
  EXPECT_FALSE(std::filesystem::exists(root() + "/msgcenter/ovl-msgcenter.pid"));
  EXPECT_NE(ctl({"service", "query", "OVLService"}).out.find("STOPPED"), std::string::npos);
}
