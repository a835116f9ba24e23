// The service on a faulty machine: a damaged registry hive, a database file that is not a database or
// cannot be had at all, and a data folder on a disk that fills up.
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "platform/registry/registry.h"
#include "tests/harness/faulty_disk.h"
#include "tests/harness/ovltest.h"
#include "tests/harness/sqlite_reader.h"

namespace fs = std::filesystem;

namespace {

class FaultsSystem : public ovltest::RootTest {
 protected:
  ovltest::RunResult ctl(const std::vector<std::string>& args, const std::string& input = "") {
    return ovltest::run(ovltest::bin("ovlctl"), args, input, std::chrono::seconds(120));
  }
  bool serviceRunning() {
    return ctl({"service", "query", "OVLService"}).out.find("State: RUNNING") != std::string::npos;
  }
  // Installs the service and starts it under the dispatcher, as the machine would.
  std::unique_ptr<ovltest::Process> startService() {
    EXPECT_EQ(ovltest::run(ovltest::bin("OVLService"), {"/Service"}).status, 0);
    auto p = std::make_unique<ovltest::Process>(ovltest::bin("OVLService"), std::vector<std::string>{});
    EXPECT_TRUE(ovltest::waitFor([&] { return serviceRunning() || !p->running(); }, std::chrono::seconds(20)));
    return p;
  }
  std::string log() { return ovltest::readFile(serviceLog()); }
  // Actions of app M, each answered S_OK when the batch ends with status 0; data i:padding.
  std::string batch(int from, int to, size_t pad) {
    std::string b = "init M \"\"\n";
    for (int i = from; i < to; ++i) b += "action $ k" + std::to_string(i) + " " + std::to_string(i) + ":" + std::string(pad, 'x') + "\n";
    return b;
  }
};

}  // namespace

TEST_F(FaultsSystem, ADamagedHiveIsSaidWithItsFile) {
  ASSERT_EQ(ovltest::run(ovltest::bin("OVLService"), {"/RegServer"}).status, 0);
  const std::string hive = root() + "/registry/HKLM.hive";
  ASSERT_TRUE(fs::exists(hive));
  std::mt19937 gen(7);
  std::string junk(8192, '\0');
  for (char& c : junk) c = static_cast<char>(gen());
  ovltest::writeFile(hive, junk);
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"/Service"}}) {
    auto r = ovltest::run(ovltest::bin("OVLService"), args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("the registry hive " + hive + " is damaged (error 1009)"), std::string::npos) << r.err;
  }
}

TEST_F(FaultsSystem, ADatabaseFileThatIsNotOneIsKeptAsideAndReportsAreStored) {
  fs::create_directories(dataFolder());
  const std::string junk(5000, '\x5a');
  ovltest::writeFile(traceDb(), junk);
  auto p = startService();
  ASSERT_TRUE(serviceRunning()) << p->err();
  auto b = ctl({"trace", "batch"}, batch(0, 20, 10));
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(ctl({"service", "stop", "OVLService"}).status, 0);
  EXPECT_EQ(p->wait(), 0);
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dataFolder()))
    if (e.path().filename().string().rfind("tavrin_zel.db.damaged-", 0) == 0) aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ovltest::readFile(aside[0]), junk);
  EXPECT_NE(log().find("The database " + traceDb() + " is not a database or is damaged"), std::string::npos) << log();
  auto rows = ovltest::SqliteReader(traceDb()).rows("select key, data from \"TQAA\" order by id");
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[7], (ovltest::SqliteReader::Row{"k7", "7:" + std::string(10, 'x')}));
}

TEST_F(FaultsSystem, ADatabaseThatCannotBeOpenedEndsTheServiceSayingWhy) {
  fs::create_directories(traceDb());  // a folder where the file should be
  ASSERT_EQ(ovltest::run(ovltest::bin("OVLService"), {"/RegServer"}).status, 0);
  ovltest::Process p(ovltest::bin("OVLService"), {"-Embedding"});
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 255);
  EXPECT_NE(p.err().find("Can't open database: " + traceDb() + ": unable to open database file"), std::string::npos)
      << p.err();
  EXPECT_NE(log().find("Can't open database:\r\n"), std::string::npos) << log();
}

// The data folder on a small disk: writes that fail are said in the log, not per row, and the service
// goes on; once there is room again, nothing that was answered S_OK is missing.
TEST_F(FaultsSystem, AFullDiskIsSaidAndLosesNothingOnceFreed) {
  ovltest::SmallDisk disk(dataFolder(), 2 * 1024 * 1024);
  std::unique_ptr<ovltest::FileSizeLimit> limit;
  const std::string ballast = dataFolder() + "/ballast";
  if (disk.mounted()) {
    // Room kept for the log, which shares the disk, so that it can still say what fails.
    int fd = ::open(serviceLog().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 256 * 1024), 0);
    ::close(fd);
    ovltest::writeFile(ballast, std::string(1024 * 1024, 'b'));
  } else {
    // Inherited by the service: its database may grow to 640 KiB, its log stays far below.
    limit = std::make_unique<ovltest::FileSizeLimit>(640 * 1024);
  }
  auto p = startService();
  ASSERT_TRUE(serviceRunning()) << p->err();
  constexpr int kActions = 2400;
  auto b = ctl({"trace", "batch"}, batch(0, kActions, 400));
  EXPECT_EQ(b.status, 0) << "every action answered S_OK: " << b.err;
  ASSERT_TRUE(ovltest::waitFor([&] { return log().find("SQLite step failed: ") != std::string::npos; },
                               std::chrono::seconds(30)))
      << log();
  EXPECT_TRUE(p->running()) << "a full disk does not end the service";
  size_t lines = 0;
  const std::string l = log();
  for (size_t at = l.find("SQLite "); at != std::string::npos; at = l.find("SQLite ", at + 1)) ++lines;
  EXPECT_LE(lines, 10u) << "said per kind of failure, not per row";

  // Room again: what the workers kept is written, and reports go on.
  if (disk.mounted()) {
    fs::remove(ballast);
  } else {
    rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::prlimit(p->pid(), RLIMIT_FSIZE, &none, nullptr);
  }
  EXPECT_EQ(ctl({"trace", "batch"}, batch(kActions, kActions + 1, 400)).status, 0);
  ovltest::waitFor([&] {
    auto n = ovltest::SqliteReader(traceDb()).scalar("select count(*) from \"TQAA\" where key='k2400'");
    return n && *n == "1";
  }, std::chrono::seconds(30));
  EXPECT_EQ(ctl({"service", "stop", "OVLService"}).status, 0);
  EXPECT_EQ(p->wait(std::chrono::seconds(60)), 0);
  std::set<std::string> stored;
  for (const auto& row : ovltest::SqliteReader(traceDb()).rows("select key from \"TQAA\"")) stored.insert(row[0]);
  EXPECT_TRUE(stored.count("k2400")) << "a report after the disk was freed is stored" << log();
  size_t missing = 0;
  for (int i = 0; i < kActions; ++i) missing += stored.count("k" + std::to_string(i)) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "answered S_OK and lost, of " << kActions;
}

// A stop while the disk stays full, long after the first failed writes: the stop still makes its
// three attempts a second apart, then gives the rows up and says how many where an operator sees
// it (standard error, the log) and in the exit code, which the service's status record keeps.
TEST_F(FaultsSystem, AStopOnAFullDiskTriesThreeTimesAndEndsWithDiskFull) {
  ovltest::SmallDisk disk(dataFolder(), 2 * 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small disk is not allowed here";
  int fd = ::open(serviceLog().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 256 * 1024), 0);
  ::close(fd);
  ovltest::writeFile(dataFolder() + "/ballast", std::string(1024 * 1024, 'b'));
  auto p = startService();
  ASSERT_TRUE(serviceRunning()) << p->err();
  auto b = ctl({"trace", "batch"}, batch(0, 2400, 400));
  ASSERT_EQ(b.status, 0) << b.err;
  ASSERT_TRUE(ovltest::waitFor([&] { return log().find("rows could not be written (database or disk is full)") != std::string::npos; },
                               std::chrono::seconds(30)))
      << log();
  // Many more failed attempts than a stop makes, before the stop is asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  auto stop = ctl({"service", "stop", "OVLService"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_NE(stop.out.find("ExitCode: 112"), std::string::npos) << stop.out;
  EXPECT_EQ(p->wait(std::chrono::seconds(60)), 112) << "ERROR_DISK_FULL";
  const std::string l = log();
  for (int a = 1; a <= 3; ++a)
    EXPECT_NE(l.find("Action rows could not be written at stop (database or disk is full); attempt " + std::to_string(a) +
                     " of 3."),
              std::string::npos)
        << a << "\n" << l;
  const auto lost = l.find("Action rows lost at stop: the database takes no writes; ");
  ASSERT_NE(lost, std::string::npos) << l;
  const int n = std::atoi(l.c_str() + lost + std::strlen("Action rows lost at stop: the database takes no writes; "));
  EXPECT_GT(n, 0);
  EXPECT_NE(p->err().find("OVLService: Stop lost " + std::to_string(n) +
                          " accepted reports: the database took no writes (database or disk is full)."),
            std::string::npos)
      << p->err();
  EXPECT_NE(ctl({"service", "query", "OVLService"}).out.find("ExitCode: 112"), std::string::npos);
}

// A data folder that cannot be written (here bound read-only): the service cannot run, says why on
// standard error, and ends with 255. Clients that ask for it meanwhile do not start it again and
// again: after a server that ended at its start, activation fails at once for a while.
TEST_F(FaultsSystem, AServerThatCannotRunIsSaidAndNotStartedAgainAndAgain) {
  ASSERT_EQ(ovltest::run(ovltest::bin("OVLService"), {"/RegServer"}).status, 0);
  fs::create_directories(dataFolder());
  ovltest::ReadOnlyBind readOnly(dataFolder());
  if (!readOnly.mounted()) GTEST_SKIP() << "bind mounts are not allowed here";

  // Nor may the user's own folders serve in its place.
  const std::map<std::string, std::string> noFallback = {{"APPDATA", ""}, {"TEMP", ""}};
  auto direct = ovltest::run(ovltest::bin("OVLService"), {"-Embedding"}, "", std::chrono::seconds(30), noFallback);
  EXPECT_EQ(direct.status, 255);
  EXPECT_NE(direct.err.find("Can't open database: no data folder to hold it: " + dataFolder() + " cannot be used (" +
                            dataFolder() + ": Read-only file system)"),
            std::string::npos)
      << direct.err;

  // Every start the clients make is counted by a wrapper in the class's LocalServer32.
  const std::string starts = root() + "/starts", wrapper = root() + "/count-starts.sh";
  ovltest::writeFile(wrapper, "#!/bin/sh\necho started >> " + starts + "\nexec " + ovltest::bin("OVLService") + " \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\CLSID\\{A3E4C2D1-5B6F-4E8A-9D17-3C2B1F0E4A56}\\LocalServer32",
                          0, KEY_SET_VALUE, &k),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(wrapper.c_str()),
                           static_cast<DWORD>(wrapper.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(k);
  constexpr int kClients = 12;
  std::string lastErr;
  for (int i = 0; i < kClients; ++i) {
    auto r = ovltest::run(ovltest::bin("ovlctl"), {"trace", "init", "A", "1"}, "", std::chrono::seconds(60), noFallback);
    EXPECT_NE(r.status, 0);
    lastErr = r.err;
  }
  const std::string counted = ovltest::readFile(starts);
  const auto n = std::count(counted.begin(), counted.end(), '\n');
  // One start, or two should the clients outlast the back-off on a slow machine; never one each.
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 2) << kClients << " clients";
  EXPECT_NE(lastErr.find("its server ended at its start"), std::string::npos) << lastErr;
}
