// The trace client library as an application meets it, through a C program linked to the library of
// this build: what it writes to the application's streams (nothing, unless asked), and its answer to
// whether the service's APP strategy collects an application, before the statistics server has
// answered and after; `ovlctl status` says the same of each waiting application.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "service/OvalithIds.h"
#include "tests/system/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using ovltest::bin;
using ovltest::run;
using ovltest::waitFor;

class ClientLibrarySystem : public ovltest::ServiceStatsdTest {
 protected:
  void SetUp() override {
    ServiceStatsdTest::SetUp();
    if (!fs::exists(bin("ovl_client_probe"))) GTEST_SKIP() << "ovl_client_probe not built";
  }
};

struct StreamCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool onStderr;    // the library's line is on standard error
  bool onCallback;  // ... or given to the application's callback
};

}  // namespace

// The installed service is registered but not running, and an ordinary user's application connects:
// the library says why it failed only where the application asked it to.
TEST_F(ClientLibrarySystem, WritesNothingToTheApplicationsStreamsUnlessAsked) {
  ASSERT_NO_FATAL_FAILURE(install());
  // nobody runs a copy of the program and the library from a folder it can reach, in a root it can
  // read.
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const std::string app = root() + "/app";
  fs::create_directories(app);
  fs::copy_file(bin("ovl_client_probe"), app + "/ovl_client_probe");
  fs::copy_file(bin("libovlclient.so.3"), app + "/libovlclient.so.3");
  ::chmod(app.c_str(), 0755);

  const std::string line =
      "class " + ovl::com::formatGuid(CLSID_Ovalith) + " runs as a service that is not running";
  const StreamCase cases[] = {
      {"quiet", {"connect"}, {}, false, false},
      {"variable", {"connect"}, {{"OVL_CLIENT_LOG", "stderr"}}, true, false},
      {"other value", {"connect"}, {{"OVL_CLIENT_LOG", "stdout"}}, false, false},
      {"callback", {"--callback", "connect"}, {}, false, true},
      {"callback before the variable", {"--callback", "connect"}, {{"OVL_CLIENT_LOG", "stderr"}}, false, true},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", app + "/ovl_client_probe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = c.env;
    env["LD_LIBRARY_PATH"] = app;
    auto r = run("/usr/bin/setpriv", args, "", std::chrono::seconds(30), env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // CO_E_SERVER_EXEC_FAILURE: the service cannot be started by this user.
    EXPECT_NE(r.out.find("connect 0x80080005 the service could not be started (installed: only root or systemd "
                         "starts it, systemctl start ovlservice; OVL_CLIENT_LOG=stderr or a log callback says why) "
                         "(0x80080005)\n"),
              std::string::npos)
        << r.out;
    if (c.onStderr)
      EXPECT_EQ(r.err, "libovlclient: " + line + "\n");
    else
      EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("callback 3 " + line + "\n") != std::string::npos, c.onCallback) << r.out;
  }
}

// Nothing registered where the application looks: the text says what to run, and when.
TEST_F(ClientLibrarySystem, NotRegisteredSaysWhichToRunWhen) {
  auto r = run(bin("ovl_client_probe"), {"connect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "connect 0x80040154 the service is not registered where this process looks (OVL_ROOT; unset for the "
            "installed service); installed: start it once, systemctl start ovlservice; in a build tree: OVLService "
            "/RegServer (or /RegServerPerUser), never where the service is installed, which it would stop and "
            "unregister (0x80040154)\n");
}

// The statistics server's APP strategy lists Yes (collected) and Off (not collected). Until the
// service has fetched it, the library and `ovlctl status` say that it is not known (and the service
// stores both meanwhile); once it has come, Yes is collected and Off and an application it does not
// list are not.
TEST_F(ClientLibrarySystem, SaysWhetherTheAppStrategyCollectsAnApplication) {
  const int statsdPort = ovltest::freePort();
  setServerUrl("http://127.0.0.1:" + std::to_string(statsdPort));
  // Rounds of a second, so that the strategy is fetched soon after the server comes up; a post
  // period of four hours once the POST strategy has come, so that what waits stays.
  ASSERT_NO_FATAL_FAILURE(install("ovl_quick_service"));
  ASSERT_NO_FATAL_FAILURE(startService("ovl_quick_service", {{"OVL_TEST_EXIT_BUDGET", "100000"}}));

  const std::string connected = "connect 0x00000000 success (0x00000000)\n";
  auto query = [&] {
    auto r = run(bin("ovl_client_probe"), {"query", "Yes", "Off", "Other"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  };
  EXPECT_EQ(query(), connected + "Yes 2 0x00000000\nOff 2 0x00000000\nOther 2 0x00000000\n");

  {
    ovl::client::ComInit com;
    ovl::client::OvalithClient client;
    ASSERT_TRUE(SUCCEEDED(client.connect()));
    for (const char* name : {"Yes", "Off"}) {
      LONG h = 0;
      ASSERT_EQ(client.initService(name, "1.0", &h), S_OK);
      ASSERT_EQ(client.logAppEvent(h, 3), S_OK);
      ASSERT_EQ(client.logAppAction(h, "Open", "doc"), S_OK);
    }
  }
  // The line under the waiting line of name 1.0 in ovlctl status.
  auto collectionLine = [&](const std::string& name) {
    const std::string out = ctl({"status"}).out;
    const auto at = out.find("  \"" + name + "\" version \"1.0\": 1 events, 1 actions");
    if (at == std::string::npos) return std::string();
    const auto next = out.find('\n', at) + 1;
    return out.substr(next, out.find('\n', next) - next);
  };
  const std::string unknown = "    APP strategy: not known yet, none received since the service started";
  ASSERT_TRUE(waitFor([&] { return collectionLine("Yes") == unknown; }, std::chrono::seconds(30)))
      << ctl({"status"}).out;
  EXPECT_EQ(collectionLine("Off"), unknown);

  startStatsd(R"({"apps": [{"name": "Yes", "id": 31, "start": true}, {"name": "Off", "id": 32, "start": false}],)"
              R"( "post": {"start": true, "period": 14400}, "time_offset": 0})",
              true, {"--listen", "127.0.0.1:" + std::to_string(statsdPort)});
  ASSERT_TRUE(waitFor([&] { return logHas(2, "Recv APP strategy."); }, std::chrono::seconds(30))) << log();
  ASSERT_TRUE(waitFor([&] { return query().find("Yes 1 ") != std::string::npos; }, std::chrono::seconds(10)));
  EXPECT_EQ(query(), connected + "Yes 1 0x00000000\nOff 0 0x00000000\nOther 0 0x00000000\n");
  EXPECT_EQ(collectionLine("Yes"), "    APP strategy: collected");
  EXPECT_EQ(collectionLine("Off"), "    APP strategy: not collected, its new reports are dropped");

  // The next run keeps to the strategy it has kept, but cannot say until the server has answered.
  stopStatsd();
  ASSERT_EQ(service_->stop(), 0) << log();
  ASSERT_NO_FATAL_FAILURE(startService("ovl_quick_service", {{"OVL_TEST_EXIT_BUDGET", "100000"}}));
  EXPECT_EQ(query(), connected + "Yes 2 0x00000000\nOff 2 0x00000000\nOther 2 0x00000000\n");
  EXPECT_EQ(collectionLine("Yes"), unknown);
}
