// The service as its systemd units run it: under the unit's umask of 077 an unprivileged user's
// application still reaches it, and with the COM endpoint held by the socket unit a connection
// starts the service again after its exit rule ended it. ovl_socket_launcher stands in for
// systemd's socket unit (no systemd runs in the tests): it holds the listening socket and hands it
// over with LISTEN_FDS and LISTEN_PID.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "service/OvalithIds.h"
#include "tests/harness/log_root_test.h"
#include "tests/harness/ovltest.h"
#include "tests/harness/sqlite_reader.h"

namespace {

using ovltest::bin;
using ovltest::run;
using ovltest::waitFor;

class UnitSettingsSystem : public ovltest::LogRootTest {
 protected:
  void SetUp() override {
    LogRootTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the service's state is root's";
    if (!std::filesystem::exists(bin("OVLService"))) GTEST_SKIP() << "OVLService not built";
    // As the unit's state folder is: every user may enter it.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  }
  void TearDown() override {
    service_.reset();
    launcher_.reset();
    LogRootTest::TearDown();
  }
  std::string endpoint() const { return root() + "/com/" + ovl::com::formatGuid(CLSID_Ovalith) + ".sock"; }
  static unsigned modeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
  }
  // A batch of trace calls by an ordinary user (nobody), as its application makes them.
  static ovltest::RunResult traceAsNobody(const std::string& batch) {
    return run("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", bin("ovlctl"), "trace",
                                    "batch", "-"},
               batch);
  }
  // The action rows "Tick" of the application Nobody 1.0, their data in order.
  std::vector<std::string> ticks() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(traceDb())) return out;
    ovltest::SqliteReader db(traceDb());
    auto ids = db.rows("select appId from AppInfoTbl where name = 'Nobody'");
    if (ids.size() != 1) return out;
    for (const auto& r : db.rows("select data from \"" + ids[0][0] + "\" where key = 'Tick' order by id"))
      out.push_back(r[0]);
    return out;
  }
  static std::string report(const std::string& data) {
    return "init Nobody 1.0\nevent $ 3\naction $ Tick \"" + data + "\"\n";
  }
  // The lines the launcher printed that start with word.
  int launcherSaid(const std::string& line) const {
    int n = 0;
    const std::string out = launcher_->out();
    for (size_t at = out.find(line + "\n"); at != std::string::npos; at = out.find(line + "\n", at + 1))
      if (at == 0 || out[at - 1] == '\n') ++n;
    return n;
  }

  std::unique_ptr<ovltest::Process> service_, launcher_;
};

}  // namespace

// The service made its folders under umask 077 (the unit's), or found them too closed or too open
// from before: the endpoint folder ends root's 0755, the state folders other users read are 0755,
// and nobody's application reports through the client library.
TEST_F(UnitSettingsSystem, UnderUmask077AnOrdinaryUsersApplicationReports) {
  struct Case {
    const char* what;
    unsigned before;  // the endpoint and status folders' mode before the start; 0: not there
  } cases[] = {{"made under the umask", 0}, {"found too closed", 0700}, {"found too open", 0777}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* folder : {"/com", "/services"}) {
      std::filesystem::remove_all(root() + folder);
      if (!c.before) continue;
      ASSERT_EQ(::mkdir((root() + folder).c_str(), 0700), 0);
      ASSERT_EQ(::chmod((root() + folder).c_str(), c.before), 0);
    }
    auto reg = run("/bin/sh", {"-c", "umask 077 && exec \"$0\" /Service", bin("OVLService")});
    ASSERT_EQ(reg.status, 0) << reg.err;
    service_ = std::make_unique<ovltest::Process>("/bin/sh", std::vector<std::string>{"-c", "umask 077 && exec \"$0\"",
                                                                                      bin("OVLService")});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(endpoint()); }, std::chrono::seconds(20))) << log();
    EXPECT_EQ(modeOf(root() + "/com"), 0755u);
    for (const char* folder : {"/registry", "/services"}) EXPECT_EQ(modeOf(root() + folder), 0755u) << folder;
    EXPECT_EQ(modeOf(root() + "/registry/HKLM.hive"), 0644u);

    auto r = traceAsNobody(report(c.what));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto q = run("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", bin("ovlctl"), "service",
                                      "query", "OVLService"});
    EXPECT_NE(q.out.find("State: RUNNING"), std::string::npos) << q.out << q.err;
    EXPECT_EQ(service_->stop(), 0) << log();
    service_.reset();
    auto stored = ticks();
    ASSERT_FALSE(stored.empty()) << log();
    EXPECT_EQ(stored.back(), c.what);
  }
}

// The socket unit's hand-over: a connection starts the service, which serves on the socket it was
// given; the exit rule ends it (status 0) and the socket's name stays, so the next report starts
// it again; an ordinary user's application does all this.
TEST_F(UnitSettingsSystem, AConnectionToTheHandedSocketStartsTheServiceAgainAfterItsExitRule) {
  ASSERT_EQ(run(bin("ovl_quick_service"), {"/Service"}).status, 0);
  // No statistics server answers: the exit budget of three one-second rounds is spent at once.
  ASSERT_EQ(run(bin("ovlctl"), {"reg", "set", "HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0", "server_url", "REG_SZ",
                                "http://127.0.0.1:" + std::to_string(ovltest::freePort())})
                .status,
            0);
  // The socket unit makes the folder with DirectoryMode=0755.
  ASSERT_EQ(::mkdir((root() + "/com").c_str(), 0755), 0);
  launcher_ = std::make_unique<ovltest::Process>(bin("ovl_socket_launcher"),
                                                 std::vector<std::string>{endpoint(), bin("ovl_quick_service")},
                                                 std::map<std::string, std::string>{{"OVL_TEST_EXIT_BUDGET", "3"}});
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(endpoint()); })) << launcher_->err();
  EXPECT_EQ(launcherSaid("exited 0"), 0);

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    // Nothing runs: the connection waits in the socket until the started service takes it.
    auto r = traceAsNobody(report("round " + std::to_string(round)));
    EXPECT_EQ(r.status, 0) << r.out << r.err << launcher_->out() << log();
    ASSERT_TRUE(waitFor([&] { return launcherSaid("exited 0") == round; }, std::chrono::seconds(60)))
        << launcher_->out() << log();
    EXPECT_TRUE(std::filesystem::exists(endpoint())) << "the handed socket's name was removed";
  }
  EXPECT_EQ(ticks(), (std::vector<std::string>{"round 1", "round 2"})) << log();
  const std::string l = log();
  size_t handed = 0;
  for (size_t at = l.find("listens on the socket handed over at " + endpoint()); at != std::string::npos;
       at = l.find("listens on the socket handed over at " + endpoint(), at + 1))
    ++handed;
  EXPECT_EQ(handed, 2u) << l;
  EXPECT_TRUE(l.find("Exit timeout in") != std::string::npos) << l;
}
