// The same behaviour of ovl-statsd on both of its stores: its SQLite file, and a real PostgreSQL
// started for the case (initdb into a fresh folder, a free port on 127.0.0.1, run by nobody).
// Real clients post: ovl-loadgen's enciphered messages and plain requests.
#include <signal.h>

#include <cstdio>
#include <filesystem>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "tests/harness/postgres_server.h"
#include "tests/upload/statsd_fixture.h"

namespace {

using namespace std::chrono_literals;
using ovltest::bin;
using ovltest::HttpResult;
using ovltest::httpRequest;
using ovltest::readFile;
using ovltest::waitFor;

const char* const kConfig =
    R"({"apps": [{"name": "Fleet", "id": 40, "start": true, "key": "F0123456789abcde"}], "post": {"start": true, "period": 60}})";
const char* const kOtherConfig =
    R"({"apps": [{"name": "Other", "id": 41, "start": true, "key": "O0123456789abcde"}], "post": {"start": false, "period": 600}})";

std::string bare(int n) {
  return R"({"msg_type": "3", "app_name": "M", "app_version": "1.0", "timestamp": ")" + std::to_string(1000 + n) + "\"}";
}

struct LoadResult {
  long long accepted = -1, refused = -1;
};

// The figures of ovl-loadgen's last line.
LoadResult loadLine(const std::string& out) {
  LoadResult r;
  const std::size_t at = out.rfind("accepted ");
  if (at != std::string::npos) std::sscanf(out.c_str() + at, "accepted %lld refused %lld", &r.accepted, &r.refused);
  return r;
}

class StatsdStores : public ovltest::StatsdTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    StatsdTest::SetUp();
    if (postgres()) {
      pg_ = std::make_unique<ovltest::PostgresServer>();
      ASSERT_TRUE(pg_->ok()) << pg_->error();
      storeUrl_ = pg_->createDatabase("statsd");
      ASSERT_FALSE(storeUrl_.empty()) << pg_->error();
    }
  }
  void TearDown() override {
    others_.clear();
    StatsdTest::TearDown();
    pg_.reset();
  }
  bool postgres() const { return std::string(GetParam()) == "postgresql"; }
  // The options that put a server on this case's store.
  std::vector<std::string> store(std::vector<std::string> more = {}) const {
    if (postgres()) more.insert(more.end(), {"--store", storeUrl_});
    return more;
  }
  HttpResult post(const std::string& body) { return httpRequest("POST", url() + "/v2/do", body); }

  // Another server on the same store, with its own port and token files; its URL.
  std::string startAnother(const std::string& name) {
    const std::string dir = root() + "/" + name;
    std::filesystem::create_directories(dir);
    std::vector<std::string> args = store({"--listen", "127.0.0.1:0", "--port-file", dir + "/port", "--admin",
                                           "--token-file", dir + "/token", "--exit-with-parent"});
    // On SQLite the other server shares the file.
    if (!postgres()) args.insert(args.end(), {"--db", dbPath()});
    others_.push_back(std::make_unique<ovltest::Process>(bin("ovl-statsd"), args));
    EXPECT_TRUE(waitFor([&] { return !readFile(dir + "/port").empty() || !others_.back()->running(); }, 30s))
        << others_.back()->err();
    return "http://127.0.0.1:" + std::to_string(std::stoi(readFile(dir + "/port")));
  }

  // Every message the admin interface lists, page after page.
  std::vector<boost::property_tree::ptree> allMessages() {
    std::vector<boost::property_tree::ptree> all;
    long long after = 0;
    for (;;) {
      const auto page = messages(after);
      if (page.empty()) return all;
      for (const auto& [_, m] : page) {
        all.push_back(m);
        after = m.get<long long>("id");
      }
    }
  }

  LoadResult load(const std::vector<std::string>& urls, int machines, const std::string& how,
                  const std::string& amount) {
    std::string list;
    for (const auto& u : urls) list += (list.empty() ? "" : ",") + u;
    const auto r = ovltest::run(bin("ovl-loadgen"), {"--url", list, "--machines", std::to_string(machines), how, amount},
                                "", 120s);
    EXPECT_EQ(r.status, 0) << r.err;
    return loadLine(r.out);
  }

  std::unique_ptr<ovltest::PostgresServer> pg_;
  std::string storeUrl_;
  std::vector<std::unique_ptr<ovltest::Process>> others_;
};

// Each message ovl-loadgen posts is one of one machine (its device id) and one serial (in its
// action rows' data): a key that comes twice was stored twice.
std::string identity(const boost::property_tree::ptree& m) {
  return m.get<std::string>("message.device_id", "?") + "/" + m.get<std::string>("message.actions..data", "?");
}

// Killed -9 while its clients post, the server has stored every message it answered 2xx, each
// once; started again on the same store it lists them all.
TEST_P(StatsdStores, KilledWhileReceivingLosesNothingItAnswered) {
  startStatsd(kConfig, true, store());
  // Posting until told to end, however slow the server is (a sanitizer build on two cores answers
  // some 15 a second).
  ovltest::Process load(bin("ovl-loadgen"), {"--url", url(), "--machines", "32", "--seconds", "600"});
  // Once a few hundred have been answered, the server dies at once, with posts of the machines under
  // way; then the load generator is told to end and says what was answered.
  ASSERT_TRUE(waitFor([&] { return statsdErr().find("message 300,") != std::string::npos; }, 120s)) << statsdErr();
  ASSERT_TRUE(signalStatsd(SIGKILL));
  ASSERT_TRUE(load.signal(SIGINT));
  ASSERT_TRUE(waitFor([&] { return !load.running(); }, 60s));
  const LoadResult answered = loadLine(load.out());
  ASSERT_GT(answered.accepted, 100) << load.out() << load.err();
  EXPECT_GT(answered.refused, 0) << "the server died with machines still posting";

  startStatsd("", true, store());
  const auto all = allMessages();
  std::set<std::string> seen;
  for (const auto& m : all) {
    EXPECT_TRUE(m.get<bool>("deciphered")) << m.get<long long>("id");
    EXPECT_TRUE(seen.insert(identity(m)).second) << "stored twice: " << identity(m);
  }
  // Answered means committed; a message committed while its answer was on the way may be there too.
  EXPECT_GE(static_cast<long long>(all.size()), answered.accepted);
  EXPECT_LE(static_cast<long long>(all.size()), answered.accepted + 32);
}

// Two servers on one store answer with one configuration: the one saved through either of them.
TEST_P(StatsdStores, TwoServersOnOneStoreServeOneConfiguration) {
  startStatsd(kConfig, true, store());
  const std::string other = startAnother("b");
  const auto keyOf = [](const std::string& base) {
    return httpRequest("GET", base + "/v2/server_status/?type=101").body;
  };
  EXPECT_EQ(keyOf(other), keyOf(url()));
  // What ovl-loadgen reads of the first it posts to both, and both decipher.
  LoadResult r = load({url(), other}, 8, "--messages", "200");
  EXPECT_EQ(r.accepted, 200);
  EXPECT_EQ(r.refused, 0);

  // A new configuration through the first: the other answers with it too, and deciphers with its key.
  const std::string before = keyOf(other);
  config(kOtherConfig);
  ASSERT_TRUE(waitFor([&] { return keyOf(other) != before; }, 10s));
  EXPECT_EQ(keyOf(other), keyOf(url()));
  r = load({other}, 4, "--messages", "40");
  EXPECT_EQ(r.accepted, 40);
  const auto all = allMessages();
  ASSERT_EQ(all.size(), 240u);
  std::map<std::string, int> byApp;
  for (const auto& m : all) {
    EXPECT_TRUE(m.get<bool>("deciphered"));
    ++byApp[m.get<std::string>("message.app_name")];
  }
  EXPECT_EQ(byApp, (std::map<std::string, int>{{"Fleet", 200}, {"Other", 40}}));
  // A new start without a configuration file serves the store's.
  stopStatsd();
  startStatsd("", true, store());
  EXPECT_EQ(keyOf(url()), keyOf(other));
}

// The store's bound and the retention age hold on both stores: past the bound the oldest go,
// and what is older than the age is deleted in the background, each said with its count.
TEST_P(StatsdStores, BoundsAndRetentionDeleteTheOldestAndSaySo) {
  startStatsd("", true, store());
  for (int i = 0; i < 30; ++i) ASSERT_EQ(post(bare(i)).status, 200);
  stopStatsd();
  startStatsd("", true, store({"--keep-rows", "10"}));
  EXPECT_NE(statsdErr().find("to keep at most 10 messages"), std::string::npos) << statsdErr();
  auto all = allMessages();
  EXPECT_LE(all.size(), 10u);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().get<std::string>("message.timestamp"), "1029");  // the newest stayed

  // A message received long ago goes at the next start with an age bound; the others stay.
  const std::string old = "UPDATE messages SET received = 1000 WHERE id = " + all.front().get<std::string>("id");
  stopStatsd();
  if (postgres()) {
    ASSERT_FALSE(pg_->psql("statsd", old + " RETURNING id").empty()) << pg_->error();
  } else {
    ASSERT_EQ(ovltest::run("/usr/bin/sqlite3", {dbPath(), old}).status, 0);
  }
  startStatsd("", true, store({"--keep-days", "30"}));
  ASSERT_TRUE(waitFor([&] { return statsdErr().find("retention: deleted 1 messages") != std::string::npos; }))
      << statsdErr();
  EXPECT_NE(statsdErr().find("received before "), std::string::npos);
  EXPECT_EQ(allMessages().size(), all.size() - 1);
}

// What the admin interface, ovlctl and the page read is the same on both stores.
TEST_P(StatsdStores, ReadersSeeWhatWasStored) {
  startStatsd(kConfig, true, store());
  ASSERT_EQ(post(bare(1)).status, 200);
  ASSERT_EQ(load({url()}, 2, "--messages", "4").accepted, 4);
  const auto all = allMessages();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_TRUE(all[0].get<bool>("bare"));
  EXPECT_EQ(all[1].get<std::string>("message.app_name"), "Fleet");
  EXPECT_EQ(all[1].get<int>("app_id"), 40);
  // Texts from outside are kept as they came, a zero byte in an action row too.
  const std::string odd =
      R"({"msg_type": "3", "app_name": "M", "timestamp": "7", "actions": [{"key": "k\u0000", "data": "a\u0000b"}]})";
  ASSERT_EQ(post(odd).status, 200);
  EXPECT_NE(admin("GET", "/_admin/messages?after=5").body.find(R"("data": "a\u0000b")"), std::string::npos);

  const auto ctl = ovltest::run(bin("ovlctl"), {"statsd", "messages", "--port", std::to_string(port()), "--token-file",
                                                 tokenFile(), "--after", "1"},
                                "", 60s, {{"OVL_ROOT", root()}});
  ASSERT_EQ(ctl.status, 0) << ctl.err;
  EXPECT_EQ(ctl.out.substr(0, 2), "2 ");
  EXPECT_NE(ctl.out.find("Fleet"), std::string::npos);

  const HttpResult page = httpRequest("GET", pageUrl(), "", {authorization()});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Fleet"), std::string::npos);
  EXPECT_NE(page.body.find("loadgen-1"), std::string::npos) << "the last messages are listed";
  // Every view of the page reads, with each filter, a refused post among them.
  ASSERT_EQ(post(R"({"app_id": "40", "data": "00"})").status, 400);
  for (const std::string query : {"", "?app=Fleet", "?machine=1", "?type=action", "?type=event&from=0&to=4000000000",
                                  "?app=Fleet&machine=2&type=machine"}) {
    const HttpResult r = httpRequest("GET", pageUrl() + query, "", {authorization()});
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.body.find("cannot read"), std::string::npos) << query << r.body;
  }
  for (const char* view : {"apps", "machines", "refused", "messages"}) {
    const HttpResult r = httpRequest("GET", pageUrl() + "export.json?view=" + view + "&app=Fleet", "", {authorization()});
    EXPECT_EQ(r.status, 200) << view << r.body;
  }
  const HttpResult refused = httpRequest("GET", pageUrl() + "export.json?view=refused", "", {authorization()});
  EXPECT_NE(refused.body.find("does not decipher"), std::string::npos) << refused.body;
  const HttpResult apps = httpRequest("GET", pageUrl() + "export.json?view=apps", "", {authorization()});
  EXPECT_NE(apps.body.find("Fleet"), std::string::npos) << apps.body;
}

INSTANTIATE_TEST_SUITE_P(Store, StatsdStores, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

// A PostgreSQL that restarts is connected to again; what was answered before stays, and nothing
// answered while it was away was claimed stored.
class StatsdPostgres : public ovltest::StatsdTest {};

TEST_F(StatsdPostgres, ARestartedServerIsReconnectedWithoutLosingWhatWasAnswered) {
  ovltest::PostgresServer pg;
  ASSERT_TRUE(pg.ok()) << pg.error();
  const std::string db = pg.createDatabase("statsd");
  startStatsd("", true, {"--store", db});
  const auto post = [&](int n) { return httpRequest("POST", url() + "/v2/do", bare(n)).status; };
  std::set<int> answered;
  for (int i = 0; i < 5; ++i)
    if (post(i) == 200) answered.insert(i);
  ASSERT_EQ(answered.size(), 5u);
  ASSERT_TRUE(pg.stop());
  EXPECT_EQ(post(100), 500);
  ASSERT_TRUE(pg.start()) << pg.error();
  ASSERT_TRUE(waitFor([&] { return post(101) == 200; }, 20s)) << statsdErr();
  answered.insert(101);
  for (int i = 102; i < 110; ++i)
    if (post(i) == 200) answered.insert(i);
  std::set<int> stored;
  for (const auto& [_, m] : messages()) {
    const auto timestamp = m.get_optional<int>("message.timestamp");
    if (!timestamp) {
      std::ostringstream entry;
      boost::property_tree::write_json(entry, m, false);
      ADD_FAILURE() << "a stored message without its timestamp: " << entry.str();
      continue;
    }
    stored.insert(*timestamp - 1000);
  }
  for (int n : answered) EXPECT_EQ(stored.count(n), 1u) << n;
  EXPECT_EQ(stored.count(100), 0u);
}

}  // namespace
