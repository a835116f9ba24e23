// The run script behind `make run`, as a user meets it: everything started in the root, a report
// and a pushed strategy seen at the statistics server, a second run refused without a change,
// Ctrl-C (SIGINT to the script's process group) leaving no process of the root running, and a
// message-center pid file that names someone else's process leaving that process alone.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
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

namespace {

// Holds a program at its first instruction (traced, stopped at its exec) until the lifetime is up
// or this tracer ends, which kills it: a process that runs the program and does nothing. Prints
// the held pid.
const char* const kHoldScript = R"PY(import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_TRACEME, PTRACE_SETOPTIONS, PTRACE_O_EXITKILL = 0, 0x4200, 0x100000
pid = os.fork()
if pid == 0:
    libc.ptrace(PTRACE_TRACEME, 0, None, None)
    os.execv(sys.argv[2], sys.argv[2:])
os.waitpid(pid, 0)
if libc.ptrace(PTRACE_SETOPTIONS, pid, None, ctypes.c_void_p(PTRACE_O_EXITKILL)) != 0:
    os.kill(pid, 9)
    sys.exit('cannot tie the held process to this one: errno %d' % ctypes.get_errno())
print(pid, flush=True)
time.sleep(float(sys.argv[1]))
)PY";

// A process that a stale message-center pid file may name by now.
struct Foreign {
  enum Kind {
    kSleep,             // sleep 600, in this root
    kHeldMessageCenter,  // this build's ovl-msgcenter held at its start, in this root
    kOtherMessageCenter  // this build's ovl-msgcenter running for another root
  };
  const char* name;
  bool asNobody;
  Kind kind;
};

class RunScriptPidFile : public RunScriptSystem, public ::testing::WithParamInterface<Foreign> {
 protected:
  void TearDown() override {
    // The base ends whatever the pid file names: not the foreign process, which goes last.
    if (foreignPid_ && trimmed(ovltest::readFile(pidFile())) == std::to_string(foreignPid_))
      std::filesystem::remove(pidFile());
    RunScriptSystem::TearDown();
    foreign_.reset();
  }
  // Started, and running its final program when this returns; its pid is foreignPid_.
  void startForeign(const Foreign& f) {
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);  // nobody reaches its files
    std::map<std::string, std::string> env;
    std::vector<std::string> cmd{"/usr/bin/sleep", "600"};
    program_ = "/usr/bin/sleep";
    if (f.kind != Foreign::kSleep) program_ = std::filesystem::canonical(bin("ovl-msgcenter")).string();
    if (f.kind == Foreign::kHeldMessageCenter) {
      ovltest::writeFile(root() + "/hold.py", kHoldScript);
      ASSERT_EQ(::chmod((root() + "/hold.py").c_str(), 0644), 0);
      cmd = {"/usr/bin/python3", root() + "/hold.py", "300", program_, "--lifetime", "300"};
    }
    const std::string other = root() + "/other";
    if (f.kind == Foreign::kOtherMessageCenter) {
      env["OVL_ROOT"] = other;
      std::filesystem::create_directories(other + "/com");
      auto r = run(bin("ovlctl"), {"reg", "set", "HKLM\\SOFTWARE\\Hollicore\\BXN\\2.0", "port", "REG_DWORD",
                                   std::to_string(ovltest::freePort())}, "", std::chrono::seconds(60), env);
      ASSERT_EQ(r.status, 0) << r.err;
      cmd = {program_, "--lifetime", "300"};
    }
    if (f.asNobody) cmd.insert(cmd.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    foreign_ = std::make_unique<ovltest::Process>(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), env);
    if (f.kind == Foreign::kHeldMessageCenter) {
      ASSERT_TRUE(waitFor([&] { return !trimmed(foreign_->out()).empty() || !foreign_->running(); })) << foreign_->err();
      foreignPid_ = std::stoi(trimmed(foreign_->out()));
    } else {
      foreignPid_ = foreign_->pid();
    }
    ASSERT_TRUE(waitFor([&] {
      return foreignAlive() && (f.kind != Foreign::kOtherMessageCenter ||
                                std::filesystem::exists(other + "/msgcenter/ovl-msgcenter.pid"));
    })) << foreign_->err();
  }
  // Whether the foreign pid still runs its program (a process that was ended no longer does).
  bool foreignAlive() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(foreignPid_) + "/exe", ec).string() == program_;
  }
  std::string pidFile() const { return root() + "/msgcenter/ovl-msgcenter.pid"; }
  void plant() {
    std::filesystem::create_directories(root() + "/msgcenter");
    ovltest::writeFile(pidFile(), std::to_string(foreignPid_) + "\n");
  }
  // Processes of this root other than the foreign one and its tracer.
  std::vector<int> runsProcesses() {
    std::vector<int> pids;
    for (int pid : processesOfRoot())
      if (pid != foreignPid_ && pid != foreign_->pid()) pids.push_back(pid);
    return pids;
  }
  static int count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<ovltest::Process> foreign_;
  int foreignPid_ = 0;
  std::string program_;
};

}  // namespace

// Planted before the run and again before its Ctrl-C: the process survives both, the run says so
// each time, and still stops what it started.
TEST_P(RunScriptPidFile, AProcessThatIsNotTheRunsMessageCenterSurvivesItsStartAndStop) {
  ASSERT_NO_FATAL_FAILURE(startForeign(GetParam()));
  ASSERT_EQ(ctl({"reg", "set", "HKLM\\SOFTWARE\\Hollicore\\BXN\\2.0", "port", "REG_DWORD",
                 std::to_string(ovltest::freePort())}).status, 0);
  plant();
  const std::string said = "names pid " + std::to_string(foreignPid_) + ", which is not ";
  script_ = std::make_unique<ovltest::Process>("/bin/bash", std::vector<std::string>{script(), buildDir()});
  ASSERT_TRUE(waitFor([&] { return logHas(2, "ZEL Online succeed."); }, std::chrono::seconds(60)))
      << script_->out() << script_->err() << log();
  EXPECT_TRUE(foreignAlive());
  EXPECT_EQ(count(script_->err(), said), 1) << script_->err();

  // The message center the service started wrote its own pid; it goes, and the stale pid is back.
  const std::string mc = trimmed(ovltest::readFile(pidFile()));
  ASSERT_NE(mc, std::to_string(foreignPid_));
  ASSERT_EQ(::kill(std::stoi(mc), SIGTERM), 0);
  ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(pidFile()); }, std::chrono::seconds(20)));
  plant();
  ASSERT_EQ(::kill(-script_->pid(), SIGINT), 0);
  EXPECT_EQ(script_->wait(std::chrono::seconds(60)), 0) << script_->out() << script_->err();
  EXPECT_EQ(count(script_->err(), said), 2) << script_->err();
  script_.reset();
  EXPECT_TRUE(waitFor([&] { return runsProcesses().empty(); }, std::chrono::seconds(20)))
      << ::testing::PrintToString(runsProcesses());
  EXPECT_TRUE(foreignAlive());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RunScriptPidFile,
                         ::testing::Values(Foreign{"NobodysSleep", true, Foreign::kSleep},
                                           Foreign{"RootsSleep", false, Foreign::kSleep},
                                           Foreign{"NobodysMessageCenter", true, Foreign::kHeldMessageCenter},
                                           Foreign{"AnotherRootsMessageCenter", false, Foreign::kOtherMessageCenter}),
                         [](const ::testing::TestParamInfo<Foreign>& info) { return std::string(info.param.name); });

namespace {

// However the run's terminal ends, nothing of the root stays running and the service went through
// its stop routine: SIGHUP to the script's process group or to the script alone, or the terminal
// itself closed (the run inside script(1)'s pseudo-terminal, whose end hangs up the session). The
// kernel tells only the session's leader of a hangup: the script itself, or make as `make run` has
// it when make is the terminal's first program (a tmux window's command), and make waits for its
// children without passing the signal on.
struct Hangup {
  const char* name;
  bool closeTerminal;
  bool wholeGroup;
  bool underMake;
};

class RunScriptHangup : public RunScriptSystem, public ::testing::WithParamInterface<Hangup> {};

}  // namespace

TEST_P(RunScriptHangup, LeavesNothingRunningAndNoPort) {
  ASSERT_EQ(ctl({"reg", "set", "HKLM\\SOFTWARE\\Hollicore\\BXN\\2.0", "port", "REG_DWORD",
                 std::to_string(ovltest::freePort())}).status, 0);
  if (GetParam().closeTerminal) {
    if (!std::filesystem::exists("/usr/bin/script")) GTEST_SKIP() << "script (util-linux) is missing";
    std::string command = "/bin/bash " + script() + " " + buildDir();
    if (GetParam().underMake) {
      if (!std::filesystem::exists("/usr/bin/make")) GTEST_SKIP() << "make is missing";
      ovltest::writeFile(root() + "/run.mk", "run:\n\t@" + command + "\n");
      command = "make --no-print-directory -f " + root() + "/run.mk run";
    }
    script_ = std::make_unique<ovltest::Process>("/usr/bin/script",
                                                 std::vector<std::string>{"-qfec", command, "/dev/null"},
                                                 std::map<std::string, std::string>{{"SHELL", "/bin/bash"}});
  } else {
    script_ = std::make_unique<ovltest::Process>("/bin/bash", std::vector<std::string>{script(), buildDir()});
  }
  ASSERT_TRUE(waitFor([&] { return script_->out().find("OVLService runs; loopback log port: 127.0.0.1:") != std::string::npos; },
                      std::chrono::seconds(60)))
      << script_->out() << script_->err();
  ASSERT_TRUE(waitFor([&] { return logHas(2, "ZEL Online succeed."); }, std::chrono::seconds(60))) << log();
  ASSERT_FALSE(processesOfRoot().empty());
  ASSERT_FALSE(ctl({"reg", "query", "HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0", "port"}).out.empty());

  if (GetParam().closeTerminal) {
    ASSERT_TRUE(script_->signal(SIGKILL));  // the terminal's other end goes away with it
    script_->wait();
  } else {
    ASSERT_EQ(::kill(GetParam().wholeGroup ? -script_->pid() : script_->pid(), SIGHUP), 0);
    EXPECT_EQ(script_->wait(std::chrono::seconds(60)), 0) << script_->out() << script_->err();
  }
  script_.reset();
  EXPECT_TRUE(waitFor([&] { return processesOfRoot().empty(); }, std::chrono::seconds(60)))
      << ::testing::PrintToString(processesOfRoot());
  for (int pid : processesOfRoot()) ::kill(pid, SIGKILL);  // what a failed run left behind
  EXPECT_TRUE(logHas(2, "Stop OVLService done.")) << log();
  EXPECT_EQ(ctl({"reg", "query", "HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0", "port"}).status, 1);
  const std::string query = ctl({"service", "query", "OVLService"}).out;
  EXPECT_NE(query.find("State: STOPPED\n"), std::string::npos) << query;
  EXPECT_NE(query.find("ExitCode: 0\n"), std::string::npos) << query;
  EXPECT_FALSE(std::filesystem::exists(root() + "/msgcenter/ovl-msgcenter.pid"));
}

INSTANTIATE_TEST_SUITE_P(Ends, RunScriptHangup,
                         ::testing::Values(Hangup{"SighupToItsProcessGroup", false, true, false},
                                           Hangup{"SighupToTheScriptAlone", false, false, false},
                                           Hangup{"TerminalClosed", true, true, false},
                                           Hangup{"TerminalOfMakeClosed", true, true, true}),
                         [](const ::testing::TestParamInfo<Hangup>& info) { return std::string(info.param.name); });
