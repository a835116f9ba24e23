// ovlctl status against the real service holding real reports, pointed at a real ovl-statsd: the
// service's state and process, its port and paths, the server and its last accepted post, and
// what waits per application by name and version, with the oldest and newest stamps as stored.
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/client/OvalithClient.h"
#include "tests/harness/registry_values.h"
#include "tests/system/service_fixture.h"

namespace {

using ovltest::bin;
using ovltest::run;
using ovltest::waitFor;

// A post period of four hours: nothing is uploaded while the case looks, only the machine
// description that the service posts at its start.
const std::string kConfig =
    R"({"apps": [{"name": "Sys", "id": 21, "start": true}, {"name": "M", "id": 22, "start": true}],)"
    R"( "post": {"start": true, "period": 14400}, "time_offset": 0})";

std::string localTime(long long seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

class StatusSystem : public ovltest::ServiceStatsdTest {};

}  // namespace

TEST_F(StatusSystem, ShowsTheRunningServiceAndWhatWaitsPerApplicationAndVersion) {
  startStatsd(kConfig);
  setServerUrl(url());
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(startService());
  // The machine description is posted at the start: that post is the last one accepted.
  ASSERT_TRUE(waitFor([&] { return logHas(2, "Post system information successful."); }, std::chrono::seconds(60)))
      << log();
  const auto lastPost = ovltest::regString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", "last_post");
  ASSERT_TRUE(lastPost.has_value());

  // Two versions of one application through the trace interface, another one over loopback.
  {
    ovl::client::ComInit com;
    ovl::client::OvalithClient client;
    ASSERT_TRUE(SUCCEEDED(client.connect()));
    LONG one = 0, two = 0;
    ASSERT_EQ(client.initService("Sys", "1.0", &one), S_OK);
    ASSERT_EQ(client.initService("Sys", "2.0", &two), S_OK);
    ASSERT_EQ(client.logAppEvent(one, 3), S_OK);
    // Stamps are in seconds: its actions come a second after its start, so its oldest and newest differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(client.logAppAction(one, "Tick", "tick:" + std::to_string(i)), S_OK);
    ASSERT_EQ(client.logAppEvent(two, 3), S_OK);
    ASSERT_EQ(client.logAppEvent(two, 1), S_OK);
    ASSERT_EQ(client.logAppActionCount(two, "Open", 7), S_OK);
  }
  auto port = ctl({"reg", "query", "HKLM/SOFTWARE/Hollicore/ZEL/3.0", "port"}).out;
  while (!port.empty() && port.back() == '\n') port.pop_back();
  ASSERT_FALSE(port.empty());
  ASSERT_EQ(ctl({"send", R"({"msg_type":10,"appid":"","log_type":3,"appname":"M","appversion":""})"}).status, 0);
  // The registration's event goes to the id the message names (none yet); the start is its own.
  ASSERT_EQ(ctl({"send", R"({"msg_type":11,"appid":"TQAA","log_type":3})"}).status, 0);
  ASSERT_EQ(ctl({"send", R"({"msg_type":14,"appid":"TQAA","log_type":0,"actname":"VGFw","actdata":"YWJj"})"}).status,
            0);

  // What the database holds once every report is written: the status must say the same.
  using App = std::tuple<std::string, std::string>;
  const std::map<App, std::pair<int, int>> counts = {
      {{"M", ""}, {1, 1}}, {{"Sys", "1.0"}, {1, 5}}, {{"Sys", "2.0"}, {2, 1}}};
  auto stored = [&](const App& app, const char* what) {
    ovltest::SqliteReader db(traceDb());
    const std::string name = std::get<0>(app), version = std::get<1>(app);
    if (std::string(what) == "events")
      return db.rows("SELECT count(*), min(timestamp), max(timestamp) FROM EventTbl WHERE name = '" + name +
                     "' AND version = '" + version + "'");
    auto id = db.scalar("SELECT appId FROM AppInfoTbl WHERE name = '" + name + "' AND version = '" + version + "'");
    if (!id) return std::vector<ovltest::SqliteReader::Row>{};
    return db.rows("SELECT count(*), min(timestamp), max(timestamp) FROM \"" + *id + "\"");
  };
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& [app, n] : counts) {
          auto e = stored(app, "events"), a = stored(app, "actions");
          if (e.empty() || a.empty() || e[0][0] != std::to_string(n.first) || a[0][0] != std::to_string(n.second))
            return false;
        }
        return true;
      },
      std::chrono::seconds(30)))
      << log();

  auto r = ctl({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  const std::regex service("Service: OVLService RUNNING, pid " + std::to_string(service_->pid()) +
                           ", since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n");
  EXPECT_TRUE(std::regex_search(out, service)) << out;
  std::vector<std::string> lines = {
      "Loopback port: 127.0.0.1:" + port + "\n",
      "Data folder: " + dataFolder() + "\n",
      "Database: " + traceDb() + "\n",
      "Log: " + serviceLog() + "\n",
      "Statistics server: " + url() + "\n",
      "Last successful post: " + localTime(std::stoll(*lastPost)) + "\n",
      "Deleted by the table bound: 0 rows since start, 0 in all\n",
      "Waiting: 4 events, 7 actions\n",
  };
  for (const auto& [app, n] : counts) {
    const auto e = stored(app, "events")[0], a = stored(app, "actions")[0];
    const long long oldest = std::min(std::stoll(e[1]), std::stoll(a[1]));
    const long long newest = std::max(std::stoll(e[2]), std::stoll(a[2]));
    if (app == App{"Sys", "1.0"}) {
      EXPECT_LT(oldest, newest);
    }
    lines.push_back("  \"" + std::get<0>(app) + "\" version \"" + std::get<1>(app) + "\": " + std::to_string(n.first) +
                    " events, " + std::to_string(n.second) + " actions, oldest " + localTime(oldest) + ", newest " +
                    localTime(newest) + "\n");
  }
  for (const auto& l : lines) EXPECT_NE(out.find(l), std::string::npos) << l << "in:\n" << out;
  // Applications by name and version, never by the table an app id names.
  EXPECT_EQ(out.find("TQAA"), std::string::npos) << out;
  // The loopback port is said in the log where the service began to listen.
  EXPECT_TRUE(logHas(2, "Local Server listens on 127.0.0.1:" + port + ".")) << log();
}

// A table above its bound (20000 rows) keeps its newest 16000: the trim is in the log with its
// count, and ovlctl status shows what the bound deleted since the start and in all; a restart
// begins the first count anew and keeps the second. (No statistics server: the rows stay, and the
// test program's drop rounds of a second trim at once.)
TEST_F(StatusSystem, WhatTheTableBoundDeletedIsLoggedAndShown) {
  // The rows are there before the service starts, so that its first trim meets all of them.
  std::filesystem::create_directories(dataFolder());
  {
    ovltest::SqliteWriter db(traceDb());
    ASSERT_TRUE(db.exec("create table AppInfoTbl(id INTEGER  primary key autoincrement, appId TEXT unique , name TEXT, "
                        "version TEXT); insert into AppInfoTbl(appId, name, version) values('QmlnMi4w', 'Big', '2.0');"
                        "create table \"QmlnMi4w\"(id INTEGER primary key autoincrement, type INTEGER, key TEXT, "
                        "count INTEGER, data TEXT, timestamp INTEGER);"
                        "create table EventTbl(id INTEGER primary key autoincrement, type INTEGER, name TEXT, "
                        "version TEXT, timestamp INTEGER, metrics INTEGER);"
                        "with recursive n(i) as (select 0 union all select i + 1 from n where i < 20099) "
                        "insert into \"QmlnMi4w\"(type, key, count, data, timestamp) select 5, 'Tick', 1, i, 0 from n;"
                        "with recursive n(i) as (select 0 union all select i + 1 from n where i < 20004) "
                        "insert into EventTbl(type, name, version, timestamp, metrics) select 3, 'Big', '2.0', i, 1 from n;"));
  }
  ASSERT_NO_FATAL_FAILURE(install("ovl_quick_service"));
  const std::map<std::string, std::string> env = {{"OVL_TEST_EXIT_BUDGET", "100000"}};
  ASSERT_NO_FATAL_FAILURE(startService("ovl_quick_service", env));
  ASSERT_TRUE(waitFor([&] {
    return logHas(4, "Trim: 4100 oldest actions of [Big 2.0] (QmlnMi4w) deleted: its table held 20100 rows, above "
                     "its bound of 20000.") &&
           logHas(4, "Trim: 4005 oldest events of [Big 2.0] deleted: EventTbl held 20005 rows, above its bound of 20000.");
  }, std::chrono::seconds(30)))
      << log();
  ovltest::SqliteReader db(traceDb());
  EXPECT_EQ(db.scalar("select min(cast(data as integer)) from \"QmlnMi4w\""), "4100") << "the oldest rows went";
  EXPECT_EQ(db.scalar("select min(timestamp) from EventTbl"), "4005");
  auto status = ctl({"status"});
  EXPECT_NE(status.out.find("Deleted by the table bound: 8105 rows since start, 8105 in all\n"), std::string::npos)
      << status.out;

  ASSERT_EQ(service_->stop(), 0) << log();
  ASSERT_NO_FATAL_FAILURE(startService("ovl_quick_service", env));
  status = ctl({"status"});
  EXPECT_NE(status.out.find("Deleted by the table bound: 0 rows since start, 8105 in all\n"), std::string::npos)
      << status.out;
}

// A server that answers 500 to the first strategy fetch, and to every post after the service's first
// one: the text and the JSON form show the old last success and the failures, and
// the counts the service recorded are the 500s the server gave, request for request, once the
// service has stopped.
TEST_F(StatusSystem, TheFailuresOfAServerAnswering500AreShownAndCounted) {
  startStatsd(R"({"apps": [{"name": "Sys", "id": 21, "start": true, "key": "0123456789abcdef"}],)"
              R"( "post": {"start": true, "period": 1},)"
              R"( "time_offset": 0})");
  setServerUrl(url());
  // The service's first strategy fetch is refused; the next round's is answered.
  fault(R"({"path": "/v2/server_status/", "method": "GET", "status": 500, "count": 1})");
  // Rounds of a second (the test program's shortest post period): failed posts and probes come at once.
  const std::map<std::string, std::string> env = {{"OVL_TEST_EXIT_BUDGET", "100000"}};
  ASSERT_NO_FATAL_FAILURE(install("ovl_quick_service"));
  ASSERT_NO_FATAL_FAILURE(startService("ovl_quick_service", env));
  ASSERT_TRUE(waitFor([&] { return logHas(2, "Post system information successful."); }, std::chrono::seconds(60)))
      << log();
  const auto lastPost = ovltest::regString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", "last_post");
  ASSERT_TRUE(lastPost.has_value());
  const long long faultFrom = static_cast<long long>(std::time(nullptr));
  // From now on every post is refused.
  fault(R"({"path": "/v2/do", "method": "POST", "status": 500, "count": 1000000})");
  // Rows to post, after the fault.
  ASSERT_NO_FATAL_FAILURE(reportTicks(3));

  auto status = ctl({"status"});
  ASSERT_TRUE(waitFor(
      [&] {
        status = ctl({"status"});
        return std::regex_search(status.out, std::regex("\nFailed since start: [1-9][0-9]* posts, 1 strategy "
                                                        "fetches, [0-9]+ probes\n"));
      },
      std::chrono::seconds(60)))
      << status.out << log();
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\nLast successful post: " + localTime(std::stoll(*lastPost)) + "\n"), std::string::npos)
      << status.out;
  EXPECT_TRUE(std::regex_search(status.out, std::regex("\nLast failed request: post, HTTP "
                                                       "status 500, at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n")))
      << status.out;

  auto json = ctl({"status", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  const auto doc = ovltest::parseJson(json.out);
  EXPECT_EQ(doc.get<std::string>("last_successful_post"), *lastPost);
  EXPECT_EQ(doc.get<std::string>("last_failed_request.status"), "500");
  EXPECT_TRUE(doc.get<std::string>("last_failed_request.error") == "null") << json.out;
  EXPECT_EQ(doc.get<std::string>("last_failed_request.what"), "post");
  EXPECT_GE(doc.get<long long>("last_failed_request.time"), faultFrom);
  EXPECT_GE(doc.get<long long>("failed_since_start.posts"), 1);
  EXPECT_EQ(doc.get<long long>("failed_since_start.strategy_fetches"), 1);
  EXPECT_EQ(doc.get<std::string>("service.state"), "RUNNING");
  EXPECT_EQ(doc.get<int>("service.pid"), service_->pid());
  EXPECT_EQ(doc.get<std::string>("database.path"), traceDb());
  EXPECT_EQ(doc.get<std::string>("database.exists"), "true");

  // The server answers again; once the service has seen an answer, nothing is under way that a
  // stop could leave uncounted on one side only.
  fault(R"({"clear": true})");
  const std::string lastRefused = *db().scalar("select max(id) from requests where status = 500");
  ASSERT_TRUE(waitFor([&] { return db().scalar("select count(*) from requests where status = 200 and id > " +
                                               lastRefused + " and target like '/v2/do%'") != "0"; },
                      std::chrono::seconds(60)))
      << log();
  ASSERT_EQ(service_->stop(), 0) << log();
  service_.reset();
  auto refused = [&](const std::string& method, const std::string& target) {
    return *db().scalar("select count(*) from requests where status = 500 and method = '" + method +
                        "' and target like '" + target + "%'");
  };
  auto recorded = [&](const char* name) {
    return ovltest::regString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", name).value_or("none");
  };
  EXPECT_EQ(recorded("failed_posts_since_start"), refused("POST", "/v2/do"));
  EXPECT_EQ(recorded("failed_probes_since_start"), refused("HEAD", "/v2/do"));
  EXPECT_EQ(recorded("failed_fetches_since_start"), refused("GET", "/v2/server_status"));
}

// The service registered as a plain COM local server and started by activation: status names its
// process and when it started, and says none once it has ended.
TEST_F(StatusSystem, APlainLocalServerIsShownWithItsPidAndStart) {
  auto reg = run(bin("OVLService"), {"/RegServer"});
  ASSERT_EQ(reg.status, 0) << reg.err;
  const long long before = static_cast<long long>(std::time(nullptr));
  {
    ovl::client::ComInit com;
    ovl::client::OvalithClient client;
    ASSERT_TRUE(SUCCEEDED(client.connect()));
    LONG h = 0;
    ASSERT_EQ(client.initService("Sys", "1.0", &h), S_OK);

    auto json = ctl({"status", "--json"});
    EXPECT_EQ(json.status, 0) << json.err << json.out;
    const auto doc = ovltest::parseJson(json.out);
    EXPECT_EQ(doc.get<std::string>("service.installed"), "false");
    const int pid = doc.get<int>("local_server.pid", 0);
    ASSERT_GT(pid, 0) << json.out;
    // That process is this build's OVLService, of this root.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string(), bin("OVLService"));
    const std::string environ = ovltest::readFile("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(environ.find(std::string("OVL_ROOT=") + root() + '\0'), std::string::npos);
    const long long since = doc.get<long long>("local_server.since");
    EXPECT_GE(since, before - 1);  // the boot time is whole seconds
    EXPECT_LE(since, static_cast<long long>(std::time(nullptr)));

    auto text = ctl({"status"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Service: OVLService is not installed (1060)\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nLocal server: pid " + std::to_string(pid) + ", since " + localTime(since) +
                            " (ZEL.Ovalith.1 served by a plain COM local server, not the service)\n"),
              std::string::npos)
        << text.out;
  }
  // Released: it ends 5 s after its last client.
  ovltest::RunResult after;
  ASSERT_TRUE(waitFor([&] {
    after = ctl({"status"});
    return after.out.find("\nLocal server: none running\n") != std::string::npos;
  }, std::chrono::seconds(30)))
      << after.out;
  EXPECT_EQ(after.status, 1);
}
