// A service that systemd runs is started through systemd: by COM activation and by a service start.
// systemctl is a stand-in script here (no systemd runs in the tests) that records its call and
// starts the service the way systemd would, detached.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/harness/ovltest.h"

namespace {

// Runs the service binary and ovlctl under the case's own root and puts a shell script in the
// place of systemctl. A case registers the service with a unit name, writes the script, then calls
// ctl, which hands ovlctl the script's path through env_. What happened is read from what the
// processes leave behind: the script's call file, started.pid and the service journal. The cases
// cover the recorded unit name, a start that works, one that fails, and scripts that must be
// passed over.
class SystemdActivationSystem : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    bin_ = root() + "/systemd-bin";
    // The umask decides the mode of a new folder, so chmod sets it exactly; a folder others can
    // write to would get the script passed over, as the last case shows.
    std::filesystem::create_directory(bin_);
    ::chmod(bin_.c_str(), 0755);
  }
  ovltest::RunResult ctl(const std::vector<std::string>& args) {
    return ovltest::run(ovltest::bin("ovlctl"), args, "", std::chrono::seconds(60), env_);
  }
  ovltest::RunResult service(const std::string& sw, const std::map<std::string, std::string>& env = {}) {
    return ovltest::run(ovltest::bin("OVLService"), {sw}, "", std::chrono::seconds(60), env);
  }
  // A systemctl that notes its arguments and, unless told to fail, starts the service detached.
  std::string fakeSystemctl(const std::string& dir, bool fails) {
    std::string path = dir + "/systemctl";
    // The call is noted before any exit 1, so a failing script still leaves its line. In a script
    // a background job leads no process group, so setsid runs the service in the same process and
    // $! is the service's own pid.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo \"$*\" >> '" << calls() << "'\n"
                        << (fails ? "exit 1\n" : "")
                        << "setsid '" << ovltest::bin("OVLService") << "' </dev/null >/dev/null 2>&1 &\n"
                        << "echo $! > '" << root() << "/started.pid'\n";
    ::chmod(path.c_str(), 0755);
    // ctl passes this map on each call, so the script written last is the one in force.
    env_["OVL_SYSTEMCTL"] = path;
    return path;
  }
  std::string calls() const { return root() + "/systemctl.calls"; }
  std::string journal() const { return ovltest::readFile(root() + "/services/ovlservice.journal"); }
  void TearDown() override {
    // The service was started detached and is no child of the test, so it is stopped here, while
    // the root still stands. The result is ignored because a case may have left nothing running.
    ctl({"service", "stop", "OVLService"});
    RootTest::TearDown();
  }
  std::string bin_;
  std::map<std::string, std::string> env_;
};

}  // namespace

TEST_F(SystemdActivationSystem, TheUnitsNameIsRecordedWithTheEntryAndABadOneIsRefused) {
  auto r = service("/Service", {{"OVL_SYSTEMD_UNIT", "ovlservice.service"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ctl({"service", "query", "OVLService"}).out.find("SystemdUnit: ovlservice.service\n"), std::string::npos);
  // Registered again by hand, outside the unit: still systemd's.
  ASSERT_EQ(service("/Service").status, 0);
  EXPECT_NE(ctl({"service", "query", "OVLService"}).out.find("SystemdUnit: ovlservice.service\n"), std::string::npos);

  // Each name breaks the form in its own way: a path, a space, no suffix, nothing before the
  // suffix, a leading dash, text after the suffix. The query after it shows that a refused name
  // did not replace the recorded one.
  for (const char* bad : {"../evil.service", "a b.service", "ovlservice", ".service", "-x.service", "x.service;rm"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(service("/Service", {{"OVL_SYSTEMD_UNIT", bad}}).status, 0);
    EXPECT_NE(ctl({"service", "query", "OVLService"}).out.find("SystemdUnit: ovlservice.service\n"), std::string::npos);
  }
}

TEST_F(SystemdActivationSystem, ActivationAndAServiceStartGoThroughSystemd) {
  ASSERT_EQ(service("/Service", {{"OVL_SYSTEMD_UNIT", "ovlservice.service"}}).status, 0);
  fakeSystemctl(bin_, false);

  auto init = ctl({"trace", "init", "App", "1.0"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(ovltest::readFile(calls()), "start -- ovlservice.service\n");
  // The service that answers is the one the stand-in systemd started.
  std::string pid = ovltest::readFile(root() + "/started.pid");
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  // An empty pid would turn the search below into one for a text without any number.
  ASSERT_FALSE(pid.empty());
  EXPECT_NE(journal().find(" pid " + pid + " RUNNING"), std::string::npos) << journal();

  ASSERT_EQ(ctl({"service", "stop", "OVLService"}).status, 0);
  auto start = ctl({"service", "start", "OVLService"});
  EXPECT_EQ(start.status, 0) << start.err;
  // The script appends, so two equal lines mean one call for the activation, one for the start and
  // none for the stop between them.
  EXPECT_EQ(ovltest::readFile(calls()), "start -- ovlservice.service\nstart -- ovlservice.service\n");
}

TEST_F(SystemdActivationSystem, WhenSystemdCannotStartItNothingIsStartedBesideIt) {
  ASSERT_EQ(service("/Service", {{"OVL_SYSTEMD_UNIT", "ovlservice.service"}}).status, 0);
  fakeSystemctl(bin_, true);
  auto init = ctl({"trace", "init", "App", "1.0"});
  EXPECT_NE(init.status, 0);
  EXPECT_EQ(ovltest::readFile(calls()), "start -- ovlservice.service\n");
  // The script was called and failed; no RUNNING entry means ovlctl did not fall back to launching
  // the service directly.
  EXPECT_EQ(journal().find(" RUNNING"), std::string::npos) << journal();
}

TEST_F(SystemdActivationSystem, ASystemctlThatAnotherUserCouldChangeIsNotRun) {
  ASSERT_EQ(service("/Service", {{"OVL_SYSTEMD_UNIT", "ovlservice.service"}}).status, 0);
  struct Case {
    const char* what;
    mode_t dirMode;
    mode_t fileMode;
    uid_t owner;
  };
  for (const Case& c : {Case{"folder writable by all", 0777, 0755, 0}, Case{"file writable by all", 0755, 0777, 0},
                        Case{"file of nobody's", 0755, 0755, 65534}}) {
    SCOPED_TRACE(c.what);
    // The modes print in decimal, which keeps the folders apart: 0777 with 0755 and owner 0 gives
    // untrusted-5114930, the second case untrusted-4935110.
    std::string dir = root() + "/untrusted-" + std::to_string(c.dirMode) + std::to_string(c.fileMode) +
                      std::to_string(c.owner);
    std::filesystem::create_directory(dir);
    std::string path = fakeSystemctl(dir, false);
    ::chmod(dir.c_str(), c.dirMode);
    ::chmod(path.c_str(), c.fileMode);
    // Giving a file to another user needs root rights, so the case stops here without them.
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    // The system's own systemctl is used instead; no systemd runs here, so the start fails.
    EXPECT_NE(ctl({"trace", "init", "App", "1.0"}).status, 0);
    // The call file is shared by the three rounds, so it must stay absent through all of them.
    EXPECT_FALSE(std::filesystem::exists(calls()));
  }
}
