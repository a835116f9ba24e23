// How the service's own records reach the disk, watched through a preloaded library that notes every
// fsync, rename and unlink the programs make: the service status record is on the disk before it
// takes its name and its folder after, so that a power cut leaves the old record or the new one,
// never an empty file; a registry hive's folder is synced after each commit deleted the hive's
// journal, so that a power cut cannot bring the journal back and roll the commit back with it.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/loopback_client.h"
#include "tests/harness/ovltest.h"

namespace {

namespace fs = std::filesystem;
using ovltest::bin;

struct Call {
  long thread = 0;
  std::string op, path, to;
};

class DurableWrites : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (!fs::exists(bin("libovltest_syncspy.so"))) GTEST_SKIP() << "the preloaded library is not built (sanitizers)";
    trace_ = root() + "/sync.trace";
    env_ = {{"LD_PRELOAD", bin("libovltest_syncspy.so")}, {"OVL_SYNCSPY", trace_}};
  }
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::istringstream in(ovltest::readFile(trace_));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      Call c;
      words >> c.thread >> c.op >> c.path >> c.to;
      out.push_back(c);
    }
    return out;
  }
  // Where the kernel says a file is (the root may lie behind a symlink).
  std::string real(const std::string& path) const { return fs::weakly_canonical(path).string(); }
  // The call the same thread made next after calls[i]; null when none.
  static const Call* nextOfThread(const std::vector<Call>& calls, size_t i) {
    for (size_t j = i + 1; j < calls.size(); ++j)
      if (calls[j].thread == calls[i].thread) return &calls[j];
    return nullptr;
  }

  std::string trace_;
  std::map<std::string, std::string> env_;
};

}  // namespace

TEST_F(DurableWrites, StatusRecordsAndHiveCommitsAreSyncedAroundTheirNames) {
  auto installed = ovltest::run(bin("OVLService"), {"/Service"}, "", std::chrono::seconds(60), env_);
  ASSERT_EQ(installed.status, 0) << installed.err;
  ovltest::Process service(bin("OVLService"), {}, env_);
  auto ctl = [](std::vector<std::string> args) { return ovltest::run(bin("ovlctl"), args); };
  ASSERT_TRUE(ovltest::waitFor([&] { return ctl({"service", "query", "OVLService"}).out.find("State: RUNNING") != std::string::npos; },
                               std::chrono::seconds(20)));
  ASSERT_EQ(ctl({"service", "stop", "OVLService"}).status, 0);
  ASSERT_EQ(service.wait(std::chrono::seconds(60)), 0);

  const auto c = calls();
  ASSERT_FALSE(c.empty()) << "nothing noted: the library was not loaded";
  const std::string status = real(root() + "/services/ovlservice.status");
  const std::string services = real(root() + "/services");
  const std::string journal = real(root() + "/registry/HKLM.hive-journal");
  const std::string registry = real(root() + "/registry");
  int records = 0, commits = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i].op == "rename" && real(c[i].to) == status) {
      ++records;
      // The temporary file was synced after the previous record and before this rename ...
      bool fileSynced = false;
      for (size_t j = i; j-- > 0 && !(c[j].op == "rename" && real(c[j].to) == status);)
        fileSynced = fileSynced || (c[j].op == "fsync" && c[j].path == real(c[i].path));
      EXPECT_TRUE(fileSynced) << "record " << records << " renamed before it was on the disk";
      // ... and its folder right after it.
      const Call* after = nextOfThread(c, i);
      EXPECT_TRUE(after && after->op == "fsync" && after->path == services)
          << "record " << records << ": its folder was not synced after the rename";
    }
    if (c[i].op == "unlink" && real(c[i].path) == journal) {
      ++commits;
      // At once: the folder is also synced when the next transaction makes its journal, which may
      // be long after, or never.
      const Call* after = nextOfThread(c, i);
      EXPECT_TRUE(after && after->op == "fsync" && after->path == registry)
          << "commit " << commits << " of the machine hive: its folder was not synced after the journal went";
    }
  }
  // START_PENDING, RUNNING, STOP_PENDING and STOPPED at least; the installation's writes and the
  // published port at least.
  EXPECT_GE(records, 4);
  EXPECT_GE(commits, 2);
}

// An error entry of the service log is on the disk as it is written, and everything else by the end
// of a stop: a power cut right after either keeps the lines that tell what went wrong.
TEST_F(DurableWrites, TheServiceLogIsSyncedAfterAnErrorAndAtTheStop) {
  auto installed = ovltest::run(bin("OVLService"), {"/Service"}, "", std::chrono::seconds(60), env_);
  ASSERT_EQ(installed.status, 0) << installed.err;
  ovltest::Process service(bin("OVLService"), {}, env_);
  auto ctl = [](std::vector<std::string> args) { return ovltest::run(bin("ovlctl"), args); };
  int port = 0;
  ASSERT_TRUE(ovltest::waitFor(
      [&] {
        auto q = ctl({"reg", "query", "HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0", "port"});
        port = q.status == 0 ? std::atoi(q.out.c_str()) : 0;
        return port > 0;
      },
      std::chrono::seconds(20)));
  // The port is published while the service still starts; a stop is taken once it runs.
  ASSERT_TRUE(ovltest::waitFor([&] { return ctl({"service", "query", "OVLService"}).out.find("State: RUNNING") != std::string::npos; },
                               std::chrono::seconds(20)));
  const std::string log = real(root() + "/ProgramData/Tavrin/ZEL/3.0/zel_log.txt");
  auto logSyncs = [&] {
    int n = 0;
    for (const auto& call : calls()) n += call.op == "fsync" && call.path == log;
    return n;
  };
  const int atStart = logSyncs();
  {
    ovltest::LoopbackClient broken(port);
    ASSERT_TRUE(broken.send("{\"msg_type\": 11, \"appid\": }"));  // not JSON: a level-4 line
    ASSERT_TRUE(ovltest::waitFor(
        [&] { return ovltest::readFile(log).find("Parse Log Message Error") != std::string::npos; },
        std::chrono::seconds(10)));
  }
  EXPECT_TRUE(ovltest::waitFor([&] { return logSyncs() > atStart; }, std::chrono::seconds(5)))
      << "the error entry was written without a sync";
  const int beforeStop = logSyncs();
  ASSERT_EQ(ctl({"service", "stop", "OVLService"}).status, 0);
  ASSERT_EQ(service.wait(std::chrono::seconds(60)), 0);
  EXPECT_GT(logSyncs(), beforeStop);
  // Nothing written to the log after its last sync.
  const auto c = calls();
  size_t lastWrite = 0, lastSync = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i].path != log) continue;
    if (c[i].op == "fflush") lastWrite = i + 1;
    if (c[i].op == "fsync") lastSync = i + 1;
  }
  ASSERT_GT(lastWrite, 0u) << "no write to the log was noted";
  EXPECT_GT(lastSync, lastWrite) << "the stop left the log's last entries unsynced";
}
