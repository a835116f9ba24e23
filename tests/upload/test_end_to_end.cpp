// Upload messages built and wrapped by OvProtocol, posted by HttpClient to a running ovl-statsd,
// and its strategies fetched back into OvProtocol's state.
#include <ctime>
#include <string>
#include <vector>

#include "tests/upload/statsd_fixture.h"
#include "upload/HttpClient.h"
#include "upload/OvProtocol.h"

using ZEL::ActionRow;
using ZEL::HttpClient;
using ZEL::OvProtocol;
using ZEL::UploadHeader;

namespace {

// Four UTF-8 bytes for one character above U+FFFF, which a JSON escape can only write as the
// surrogate pair D83D DE00.
const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600
// Exactly 16 characters, the longest key the AES message functions accept; one more would be
// refused.
const std::string kKey = "K0123456789abcde";

// Only application 12 has a key, so 13 and 14 cover the case without one. The post values (off,
// 300) differ from the defaults (on, 60), which lets a test tell a fetched strategy from an
// untouched state. The name and key are spliced in here, so kGrin and kKey must be defined above.
const std::string kConfig = R"({"apps": [{"name": "M", "id": 12, "start": true, "key": ")" + kKey + R"("},
                                        {"name": "M)" + kGrin + R"(", "id": 14, "start": false},
                                        {"name": "Plain", "id": 13, "start": true}],
                                "post": {"start": false, "period": 300}, "time_offset": 1000})";

// Each test gets a new fixture object and with it an OvProtocol in its initial state, so
// strategies applied in one test never reach the next.
class EndToEnd : public ovltest::StatsdTest {
 protected:
  // Fetches one strategy and applies it as the scheduler will; false when anything fails.
  bool fetch(HttpClient& http, int type) {
    // The three stages of one strategy: the HTTP body, the message taken out of it, and the
    // deciphered JSON document.
    std::string reply, message, doc;
    if (!http.get(http.strategyEndpoint() + OvProtocol::strategyQuery(type), reply)) return false;
    // No application key can be used here, because the application keys themselves arrive through
    // this path.
    if (!p.parseGetReply(message, reply) || !p.decryptMsg(message, doc, "")) return false;
    // A document of another type is turned away before any parse function can change the state.
    if (p.getMsgType(doc) != type) return false;
    switch (type) {
      case ZEL::kMsgAppStrategy: return p.parseAppStrategy(doc);
      case ZEL::kMsgKeyStrategy: return p.parseKeyStrategy(doc);
      case ZEL::kMsgPostStrategy: return p.parsePostStrategy(doc);
      case ZEL::kMsgTimeStrategy: return p.parseTimeStrategy(doc);
    }
    return false;
  }
  void fetchAll(HttpClient& http) {
    // A failed ASSERT_TRUE leaves only this helper, not the calling test. The type and the service
    // log go into the failure text, since fetch itself returns no reason.
    for (int type : {102, 103, 100, 101}) ASSERT_TRUE(fetch(http, type)) << type << "\n" << log();
  }
  std::string header(const std::string& name, std::int32_t type) {
    return p.buildHeader(UploadHeader{type, name, "2.5", "1700000000", "dev-9"});
  }
  // The one message the server received after id, as its admin interface lists it.
  boost::property_tree::ptree only(long long after) {
    // A function that returns a value cannot use ASSERT, so a wrong count is recorded and the
    // function goes on. With no message it returns an empty tree, on which a later get of a field
    // throws.
    auto list = messages(after);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? boost::property_tree::ptree() : list.front().second;
  }

  OvProtocol p;
};

}  // namespace

TEST_F(EndToEnd, ActionBatchUnderTheApplicationsKeyArrivesWhole) {
  startStatsd(kConfig);
  HttpClient http(setting());
  fetchAll(http);
  p.clearActions();
  // Row 7 carries the character outside the BMP, so one row of the batch tests text encoding. The
  // count equals the index, which makes row 0 a row with count 0.
  for (int i = 0; i < 40; ++i)
    p.addAction(ActionRow{"key" + std::to_string(i), i, i == 7 ? "smile " + kGrin : "d" + std::to_string(i),
                          std::to_string(1700000000 + i)});
  const std::string message = p.buildActions(header("M", 5));
  const std::string body = p.wrap(message);
  // wrap hands back the message unchanged when the application has no id, so a difference shows
  // that the fetched application list was used.
  ASSERT_NE(body, message);
  ASSERT_TRUE(http.post(body));

  // The property tree holds each JSON value as text, which is why the number 12 and the booleans
  // are compared as strings.
  const auto m = only(0);
  EXPECT_EQ(m.get<std::string>("app_id"), "12");
  EXPECT_EQ(m.get<std::string>("bare"), "false");
  EXPECT_EQ(m.get<std::string>("deciphered"), "true");
  EXPECT_EQ(m.get<std::string>("msg_type"), "5");
  EXPECT_EQ(m.get<std::string>("message.app_name"), "M");
  // Byte for byte what was built, and the envelope as posted.
  EXPECT_EQ(db().scalar("SELECT message FROM messages"), message);
  EXPECT_EQ(db().scalar("SELECT envelope FROM messages"), body);
  auto rows = db().rows("SELECT seq, key, count, data, timestamp FROM actions ORDER BY seq");
  ASSERT_EQ(rows.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(rows[i], (ovltest::SqliteReader::Row{std::to_string(i), "key" + std::to_string(i), std::to_string(i),
                                                   i == 7 ? "smile " + kGrin : "d" + std::to_string(i),
                                                   std::to_string(1700000000 + i)}));
  }
}

TEST_F(EndToEnd, EveryKindOfUploadMessageIsReceivedAsBuilt) {
  startStatsd(kConfig);
  HttpClient http(setting());
  fetchAll(http);
  // Eight messages in all: five kinds from an application without a key, two from the one with a
  // key, and one from application 14, whose start flag is false but which is still wrapped under
  // its id.
  std::vector<std::pair<std::string, std::string>> sent;  // app_id, message
  for (int type : {0, 1, 2, 3, 4}) sent.push_back({"13", header("Plain", type)});
  sent.push_back({"12", header("M", 3)});
  p.clearActions();
  p.addAction(ActionRow{"k", 1, "v", "5"});
  sent.push_back({"12", p.buildActions(header("M", 5))});
  sent.push_back({"14", header("M" + kGrin, 7)});
  for (const auto& [id, message] : sent) ASSERT_TRUE(http.post(p.wrap(message)));

  // Ordering by id gives the order of arrival, so row i belongs to sent[i]. The database holds the
  // flags as 0 and 1, while the admin interface lists them as false and true.
  auto rows = db().rows("SELECT app_id, bare, deciphered, message FROM messages ORDER BY id");
  ASSERT_EQ(rows.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(rows[i], (ovltest::SqliteReader::Row{sent[i].first, "0", "1", sent[i].second})) << i;
  // The application name outside the BMP arrives intact.
  auto list = messages(0);
  EXPECT_EQ(list.back().second.get<std::string>("message.app_name"), "M" + kGrin);
  EXPECT_EQ(list.back().second.get<std::string>("msg_type"), "7");
}

TEST_F(EndToEnd, MessageOfAnApplicationWithoutNumericIdIsStoredBare) {
  startStatsd(kConfig);
  HttpClient http(setting());
  fetchAll(http);
  // This name is not in kConfig, so there is no id to wrap it with. The server then stores SQL
  // NULL as the application id, which the admin interface lists as null.
  const std::string message = header("Stranger", 3);
  ASSERT_EQ(p.wrap(message), message);
  ASSERT_TRUE(http.post(p.wrap(message)));
  const auto m = only(0);
  EXPECT_EQ(m.get<std::string>("app_id"), "null");
  EXPECT_EQ(m.get<std::string>("bare"), "true");
  EXPECT_EQ(m.get<std::string>("message.app_name"), "Stranger");
  EXPECT_EQ(db().scalar("SELECT message FROM messages WHERE app_id IS NULL AND bare = 1"), message);
}

TEST_F(EndToEnd, FetchedStrategiesSetTheProtocolState) {
  startStatsd(kConfig);
  HttpClient http(setting());
  // The two clock readings enclose the fetch, and the configured time_offset adds 1000. With
  // readings of 500 and 502, a server time from 1500 to 1502 passes.
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  fetchAll(http);
  const auto after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_FALSE(p.postSwitch());
  EXPECT_EQ(p.postPeriod(), 300);
  EXPECT_TRUE(p.timeReceived());
  EXPECT_GE(p.serverTime(), before + 1000);
  EXPECT_LE(p.serverTime(), after + 1000);
  const auto list = p.appList();
  // The list keeps the order of the configuration, 12, 14, 13, not the order of the ids.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].appName, "M");
  EXPECT_EQ(list[0].appId, 12);
  EXPECT_TRUE(list[0].start);
  EXPECT_EQ(list[1].appName, "M" + kGrin);
  EXPECT_EQ(list[1].appId, 14);
  EXPECT_FALSE(list[1].start);
  EXPECT_EQ(p.appIdOf("Plain"), 13);
  EXPECT_EQ(p.keyOf(12), kKey);
  EXPECT_FALSE(p.keyOf(13));
  EXPECT_FALSE(p.keyOf(14));
}

// An office of 80 applications: the APP strategy is far beyond 16 KiB and is applied whole, and so
// is the KEY strategy that keys each of them.
TEST_F(EndToEnd, StrategiesOfEightyApplicationsAreApplied) {
  constexpr int kApps = 80;
  auto appName = [](int i) { return "Hollicore Office Application Component " + std::to_string(i); };
  auto appKey = [](int i) { return "key-of-app-" + std::to_string(1000 + i); };
  std::string config = R"({"apps": [)";
  for (int i = 0; i < kApps; ++i)
    config += std::string(i ? ", " : "") + R"({"name": ")" + appName(i) + R"(", "id": )" + std::to_string(1000 + i) +
              R"(, "key": ")" + appKey(i) + R"("})";
  config += "]}";
  startStatsd(config);
  HttpClient http(setting());
  std::string reply;
  ASSERT_TRUE(http.get(http.strategyEndpoint() + OvProtocol::strategyQuery(ZEL::kMsgAppStrategy), reply)) << log();
  EXPECT_GT(reply.size(), 16384u);
  fetchAll(http);
  const auto list = p.appList();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kApps));
  for (int i = 0; i < kApps; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].appName, appName(i));
    EXPECT_EQ(p.appIdOf(appName(i)), 1000 + i);
    EXPECT_EQ(p.keyOf(1000 + i), appKey(i));
  }
}

TEST_F(EndToEnd, WithoutConfigurationTheServerServesDefaults) {
  startStatsd();
  HttpClient http(setting());
  // State that differs from the defaults is put in first (off, period 5, one key). The checks
  // below can then pass only if the fetched defaults replaced it, including the removal of the old
  // key.
  ASSERT_TRUE(p.parsePostStrategy(R"({"msg_type": 102, "start": 0, "period": 5})"));
  ASSERT_TRUE(p.parseKeyStrategy(R"({"msg_type": 101, "keys": [{"id": 1, "value": "x"}]})"));
  fetchAll(http);
  EXPECT_TRUE(p.postSwitch());
  EXPECT_EQ(p.postPeriod(), 60);
  EXPECT_TRUE(p.appList().empty());
  EXPECT_TRUE(p.keysEmpty());
  EXPECT_TRUE(p.timeReceived());
}

TEST_F(EndToEnd, ConfigurationReplacedAtRunTimeIsServed) {
  startStatsd();
  HttpClient http(setting());
  config(kConfig);
  ASSERT_TRUE(fetch(http, ZEL::kMsgKeyStrategy));
  EXPECT_EQ(p.keyOf(12), kKey);
  // The key has 17 characters, one over the limit. The request goes through admin because config
  // would fail the test on any status but 200.
  EXPECT_EQ(admin("PUT", "/_admin/config", R"({"apps": [{"name": "X", "id": 1, "key": "seventeen chars!!"}]})").status, 400);
  ASSERT_TRUE(fetch(http, ZEL::kMsgKeyStrategy));
  EXPECT_EQ(p.keyOf(12), kKey);  // the refused configuration changed nothing
}

TEST_F(EndToEnd, BadStrategyRepliesApplyNothing) {
  startStatsd(kConfig);
  HttpClient http(setting());
  struct Case {
    std::string fault;
    const char* logged;  // level-4 line starting so, or null
  } cases[] = {
      {R"({"result": "false"})", nullptr},
      {R"({"body": "not json"})", "Parse GET Error: "},
      {R"({"lowercase_hex": true})", nullptr},
      {R"({"status": 500})", "HTTP ERROR: status 500."},
  };
  for (const auto& c : cases) {
    fault(R"({"clear": true})");
    std::string f = c.fault;
    f.insert(1, R"("path": "/v2/server_status", )");
    fault(f);
    EXPECT_FALSE(fetch(http, ZEL::kMsgPostStrategy)) << c.fault;
    if (c.logged) {
      EXPECT_TRUE(logHasPrefix(4, c.logged)) << c.fault;
    }
  }
  EXPECT_TRUE(p.postSwitch());
  EXPECT_EQ(p.postPeriod(), 60);
}

TEST_F(EndToEnd, FailedPostOfAServerErrorIsNotStored) {
  startStatsd(kConfig);
  HttpClient http(setting());
  fetchAll(http);
  fault(R"({"path": "/v2/do", "method": "POST", "status": 500})");
  const std::string body = p.wrap(header("M", 3));
  EXPECT_FALSE(http.post(body));
  EXPECT_TRUE(logHas(4, "HTTP ERROR: status 500."));
  EXPECT_EQ(db().count("messages"), 0);
  // A fault without a count is used up by one request, so the same body is now accepted.
  EXPECT_TRUE(http.post(body));
  EXPECT_EQ(db().count("messages"), 1);
}
