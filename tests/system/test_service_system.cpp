// OVLService as a service: its switches and their registry and service-database effects, and a run
// under the dispatcher stopped through ovlctl.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/registry/registry.h"
#include "tests/harness/ovltest.h"

namespace {

const std::string kAppId = "{6C1F3B52-8E2D-4A7B-9C41-2F5D8E0A7B13}";
const std::string kClsid = "{A3E4C2D1-5B6F-4E8A-9D17-3C2B1F0E4A56}";
const std::string kLibid = "{D2C7A91E-6F4B-4E3D-8A5C-1B9E7F2D3C68}";
const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\OVLService";

bool keyExists(HKEY root, const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// A value's bytes without trailing zeros (a REG_DWORD as its number in decimal).
std::optional<std::string> value(HKEY root, const std::string& path, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<std::string> out;
  if (RegQueryValueExA(k, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::string data(size, '\0');
    RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    data.resize(size);
    if (type == REG_DWORD && size == 4) {
      DWORD v = 0;
      std::memcpy(&v, data.data(), 4);
      data = std::to_string(v);
    } else if (type != REG_MULTI_SZ) {
      while (!data.empty() && data.back() == '\0') data.pop_back();
    }
    out = data;
  }
  RegCloseKey(k);
  return out;
}

class ServiceSystem : public ovltest::RootTest {
 protected:
  ovltest::RunResult service(const std::string& sw) { return ovltest::run(ovltest::bin("OVLService"), {sw}); }
  ovltest::RunResult ctl(const std::vector<std::string>& args) { return ovltest::run(ovltest::bin("ovlctl"), args); }
  bool hasLocalService() { return value(HKEY_CLASSES_ROOT, "AppID\\" + kAppId, "LocalService").has_value(); }
  std::string quotedExe() { return "\"" + ovltest::bin("OVLService") + "\""; }
};

}  // namespace

TEST_F(ServiceSystem, ServiceInLowerCaseInstallsTheEntryAndRegServerTakesItBack) {
  auto r = service("/service");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKey, "Start"), "2");
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKey, "Type"), "16");
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKey, "ErrorControl"), "1");
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKey, "DependOnService"), std::string("RPCSS\0\0", 7));
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKey, "ImagePath"), quotedExe());
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKey, "DisplayName"), "OVLService");
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKey, "ObjectName"), "LocalSystem");
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKey, "Description"),
            "Tavrin软件股份有限公司提供的服务.\n为Tavrin软件产品提供数据服务, 停止该服务可能导致某些软件无法正常工作.");
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, "AppID\\" + kAppId, "LocalService"), "OVLService");
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, "CLSID\\" + kClsid + "\\LocalServer32"));

  auto q = ctl({"service", "query", "OVLService"});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_NE(q.out.find("State: STOPPED\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("Start: 2 (AUTO_START)\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("DependOnService: RPCSS\n"), std::string::npos) << q.out;

  r = service("-RegServer");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kServiceKey));
  EXPECT_FALSE(hasLocalService());
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, "AppID\\" + kAppId));
  {
    // Not installed any more: "not there", in words with its code.
    auto q = ctl({"service", "query", "OVLService"});
    EXPECT_EQ(q.status, 1);
    EXPECT_NE(q.err.find("service 'OVLService' is not installed (1060)"), std::string::npos) << q.err;
  }
}

TEST_F(ServiceSystem, RegServerWritesTheClassAndUnregServerLeavesNothingBehind) {
  struct Entry {
    std::string key;
    const char* value;  // null: the key itself
    std::string want;
  };
  const std::vector<Entry> entries = {
      {"ZEL.Ovalith.1\\CLSID", "", kClsid},
      {"ZEL.Ovalith\\CurVer", "", "ZEL.Ovalith.1"},
      {"CLSID\\" + kClsid, "AppID", kAppId},
      {"CLSID\\" + kClsid + "\\ProgID", "", "ZEL.Ovalith.1"},
      {"CLSID\\" + kClsid + "\\LocalServer32", "", quotedExe()},
      {"CLSID\\" + kClsid + "\\TypeLib", "", kLibid},
      {"AppID\\" + kAppId, "", "OVLService"},
      {"AppID\\OVLService.EXE", "AppID", kAppId},
      {"TypeLib\\" + kLibid, nullptr, ""},
  };
  auto r = service("/RegServer");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& e : entries) {
    if (e.value) EXPECT_EQ(value(HKEY_CLASSES_ROOT, e.key, e.value), e.want) << e.key;
    else EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, e.key)) << e.key;
  }
  EXPECT_FALSE(hasLocalService());
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kServiceKey));

  // Installed as a service and then removed: neither the class nor the service is left.
  ASSERT_EQ(service("/Service").status, 0);
  r = service("/UnregServer");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& e : entries) EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, e.key)) << e.key;
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, kServiceKey));
  EXPECT_FALSE(std::filesystem::exists(root() + "/services/ovlservice.status"));
}

TEST_F(ServiceSystem, RegistrationSwitchesComeBeforeServiceWhereverTheyStand) {
  struct Case {
    std::vector<std::string> args;
    bool serviceEntry;
  } cases[] = {
      {{"/Service", "-REGSERVER"}, false},
      {{"-Embedding", "/SERVICE"}, true},
      {{"/Services"}, false},  // not a switch: a start, which fails without the AppID key
  };
  for (const auto& c : cases) {
    auto r = ovltest::run(ovltest::bin("OVLService"), c.args);
    std::string line = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(keyExists(HKEY_LOCAL_MACHINE, kServiceKey), c.serviceEntry) << line;
    ASSERT_EQ(service("/UnregServer").status, 0);
  }
  // Without any registration the start fails with the registry's error (the AppID key is missing).
  EXPECT_EQ(ovltest::run(ovltest::bin("OVLService"), {}).status, ERROR_FILE_NOT_FOUND);
}

TEST_F(ServiceSystem, UnderTheDispatcherItRunsUntilOvlctlStopsIt) {
  ASSERT_EQ(service("/Service").status, 0);
  ovltest::Process p(ovltest::bin("OVLService"), {});
  ASSERT_TRUE(ovltest::waitFor([&] { return ctl({"service", "query", "OVLService"}).out.find("State: RUNNING") !=
                                            std::string::npos; },
                               std::chrono::seconds(20)))
      << p.out() << p.err();
  std::string log = ovltest::readFile(serviceLog());
  const size_t init = log.find("Init Service.\r\n"), done = log.find("Start OVLService done.\r\n");
  ASSERT_NE(init, std::string::npos) << log;
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_LT(init, done);

  auto stop = ctl({"service", "stop", "OVLService"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_EQ(p.wait(), 0);
  log = ovltest::readFile(serviceLog());
  size_t a = log.find("Stop OVLService\r\n"), b = log.find("Stop OVLService done.\r\n");
  ASSERT_NE(a, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  EXPECT_LT(a, b);
  auto q = ctl({"service", "query", "OVLService"});
  EXPECT_NE(q.out.find("State: STOPPED\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("ExitCode: 0\n"), std::string::npos) << q.out;
  // The states as the service reported them.
  std::string journal = ovltest::readFile(root() + "/services/ovlservice.journal");
  std::string pid = " pid " + std::to_string(p.pid()) + " ";
  size_t pos = 0;
  std::vector<std::string> states;
  while ((pos = journal.find(pid, pos)) != std::string::npos) {
    pos += pid.size();
    states.push_back(journal.substr(pos, journal.find(' ', pos) - pos));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"START_PENDING", "RUNNING", "STOP_PENDING", "STOPPED"}));

  auto again = ctl({"service", "stop", "OVLService"});
  EXPECT_EQ(again.status, 1);
}

// A service started detached is nobody's child: whatever the test's outcome, it does not outlive it.
struct DetachedServiceGuard {
  std::string statusFile;
  ~DetachedServiceGuard() {
    std::string text = ovltest::readFile(statusFile);
    size_t at = text.find("pid=");
    if (at == std::string::npos) return;
    int pid = std::atoi(text.c_str() + at + 4);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == std::filesystem::path(ovltest::bin("OVLService"))) ::kill(pid, SIGKILL);
  }
};

TEST_F(ServiceSystem, OvlctlStartsItDetachedAndRemovalStopsIt) {
  DetachedServiceGuard guard{root() + "/services/ovlservice.status"};
  ASSERT_EQ(service("/Service").status, 0);
  auto start = ctl({"service", "start", "OVLService"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  EXPECT_EQ(ctl({"service", "start", "OVLService"}).status, 1);
  // Removing the service entry stops the running service first.
  auto r = service("/UnregServer");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ovltest::waitFor([&] {
    return ovltest::readFile(serviceLog()).find("Stop OVLService done.") != std::string::npos;
  }));
  {
    // Not installed any more: "not there", in words with its code.
    auto q = ctl({"service", "query", "OVLService"});
    EXPECT_EQ(q.status, 1);
    EXPECT_NE(q.err.find("service 'OVLService' is not installed (1060)"), std::string::npos) << q.err;
  }
}

TEST_F(ServiceSystem, AsAPlainLocalServerItQuitsByItselfAfterItsLastClientLeft) {
  ASSERT_EQ(service("/RegServer").status, 0);
  // The COM stand-in's threads end with the process, which a thread sanitizer build would report
  // as leaked threads.
  std::string tsan = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
  ovltest::Process p(ovltest::bin("OVLService"), {"-Embedding"}, {{"TSAN_OPTIONS", tsan + " report_thread_leaks=0"}});
  ASSERT_TRUE(ovltest::waitFor([&] {
    return ovltest::readFile(serviceLog()).find("Start OVLService done.") != std::string::npos;
  }, std::chrono::seconds(20)));
  auto init = ctl({"trace", "init", "M", ""});
  ASSERT_EQ(init.status, 0) << init.err;
  // No stop request: the idle time-out ends the message loop, and the engine is stopped as a stop
  // request would stop it, its workers writing what they hold.
  EXPECT_EQ(p.wait(std::chrono::seconds(25)), 0);
  std::string text = ovltest::readFile(serviceLog());
  auto stop = text.find("Stop OVLService\r\n");
  ASSERT_NE(stop, std::string::npos);
  EXPECT_NE(text.find("Action Thread exit", stop), std::string::npos);
  EXPECT_NE(text.find("Stop OVLService done.", stop), std::string::npos);
}

// A service manager registers the service at every start: an entry that already is this
// executable's stays, with the running service, its status and its journal; another executable's
// entry is replaced as before.
TEST_F(ServiceSystem, RegisteringAgainKeepsTheRunningServiceItsStatusAndJournal) {
  ASSERT_EQ(service("/Service").status, 0);
  ovltest::Process p(ovltest::bin("OVLService"), {});
  ASSERT_TRUE(ovltest::waitFor([&] {
    return ctl({"service", "query", "OVLService"}).out.find("State: RUNNING\n") != std::string::npos;
  }, std::chrono::seconds(30))) << p.out() << p.err();
  const std::string journalPath = root() + "/services/ovlservice.journal";
  const std::string journal = ovltest::readFile(journalPath);
  const std::string pid = " pid " + std::to_string(p.pid()) + " RUNNING";
  ASSERT_NE(journal.find(pid), std::string::npos) << journal;

  auto again = service("/Service");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(p.running());
  auto q = ctl({"service", "query", "OVLService"});
  EXPECT_NE(q.out.find("State: RUNNING\n"), std::string::npos) << q.out;
  EXPECT_EQ(ovltest::readFile(journalPath).substr(0, journal.size()), journal);
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKey, "ImagePath"), quotedExe());
  EXPECT_TRUE(hasLocalService());
  std::string log = ovltest::readFile(serviceLog());
  EXPECT_EQ(log.find("Stop OVLService\r\n"), std::string::npos) << log;

  // Stopped, the entry is kept as well: the next start finds the journal of the last run.
  EXPECT_EQ(ctl({"service", "stop", "OVLService"}).status, 0);
  EXPECT_EQ(p.wait(), 0);
  const std::string stopped = ovltest::readFile(journalPath);
  ASSERT_NE(stopped.find(" pid " + std::to_string(p.pid()) + " STOPPED"), std::string::npos) << stopped;
  EXPECT_EQ(service("/Service").status, 0);
  EXPECT_EQ(ovltest::readFile(journalPath), stopped);

  // An entry naming another executable is replaced by this one's.
  {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey.c_str(), 0, KEY_WRITE, &k), ERROR_SUCCESS);
    std::string other = "\"/opt/elsewhere/OVLService\"";
    RegSetValueExA(k, "ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                   static_cast<DWORD>(other.size() + 1));
    RegCloseKey(k);
  }
  EXPECT_EQ(service("/Service").status, 0);
  EXPECT_EQ(value(HKEY_LOCAL_MACHINE, kServiceKey, "ImagePath"), quotedExe());
}
