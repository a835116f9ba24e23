// The engine facade: app ids, the app table, events and actions through to the database, the
// APP strategy, and nothing lost when the facade goes.
#include <ctime>
#include <memory>
#include <regex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/OvDataFilter.h"
#include "engine/OvDataProcess.h"
#include "tests/engine/engine_fixture.h"

namespace {

using enginetest::EngineTest;
using ZEL::OvDataFilter;

// Drives the engine facade from registration to the rows in the trace database. Application ids
// are tested as a pure function first; the remaining cases report events and actions through a
// live facade, then read the tables over a separate connection. Reports are written by worker
// threads, so a case destroys the facade or polls before it counts event or action rows. The
// strategy cases fill their table before the facade is built, because it decides which
// applications are recorded.
struct AppIdCase {
  std::string name, version, appId;
};

TEST(AppId, Base64OfNameAndVersionWithAPad) {
  // The id is Base64 of name followed by version, with "A" where "=" would pad. "M" is 0x4D, bits
  // 010011 01; filled to 010011 010000 they give "TQ", then two pads make "TQAA". In
  // "V29yZDE2LjAA" only the last "A" is a pad, as the 8 bytes of "Word16.0" leave a group of two.
  const std::vector<AppIdCase> cases = {
      {"M", "", "TQAA"},            // one byte: two "A" pads
      {"Ma", "", "TWEA"},           // two bytes: one pad
      {"Man", "", "TWFu"},          // whole group: no pad
      {"", "1.0", "MS4w"},          // version alone
      {"Word", "16.0", "V29yZDE2LjAA"},     // name then version, no separator
      {"foo", "\xfb\xef\xbe", "Zm9v++++"},  // "+" in ids
      {"\xff\xff\xff", "", "////"},            // "/" in ids
      {"Ovalith", "3.0.0.1", "T3ZhbGl0aDMuMC4wLjEA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OvDataFilter::makeAppId(c.name, c.version), c.appId) << c.name << "/" << c.version;
  }
}

TEST(AppId, BothEmptyGivesAppAndANumberStableWithinASecond) {
  // The number may change when the second does, so the two ids are compared only if the clock read
  // the same before and after. Five tries make a second boundary in each of them very unlikely.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::time_t before = std::time(nullptr);
    std::string a = OvDataFilter::makeAppId("", "");
    std::string b = OvDataFilter::makeAppId("", "");
    std::time_t after = std::time(nullptr);
    ASSERT_TRUE(std::regex_match(a, std::regex("App([0-9]|[1-9][0-9]{1,4})"))) << a;
    // The pattern refuses leading zeros but lets five digits reach 99999, so the upper bound is
    // checked on its own.
    ASSERT_LE(std::stoi(a.substr(3)), 32767);
    if (before == after) {
      EXPECT_EQ(a, b);
      return;
    }
  }
  FAIL() << "the clock moved during every attempt";
}

class FacadeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The base class prepares the root, log and database first, since the facade starts its
    // workers as soon as it is built.
    facade = std::make_unique<OvDataFilter>();
  }
  void TearDown() override {
    // The workers must end before the base class takes the root away. After finish() the pointer
    // is already null and this does nothing.
    facade.reset();
    EngineTest::TearDown();
  }
  // Destroys the facade: everything accepted is then in the database.
  void finish() { facade.reset(); }

  // Null after finish(), so a case must make its last call on the facade before that.
  std::unique_ptr<OvDataFilter> facade;
};

TEST_F(FacadeTest, ConstructionAndDestructionLogTheirSteps) {
  finish();
  const std::vector<std::string> lines = {"Start Event Worker.", "Start App Worker.", "Start Trace Worker.",
                                          "HB Started.",        "HB Stoped.",        "Event Thread exit",
                                          "Action Thread exit"};
  // These checks also support the order checks below: find() gives npos for a missing line, which
  // could satisfy or break a comparison for the wrong reason.
  for (const auto& l : lines) EXPECT_TRUE(logHas(2, l)) << l;
  std::string text = log();
  EXPECT_LT(text.find("Start Event Worker."), text.find("Start App Worker."));
  EXPECT_LT(text.find("Start App Worker."), text.find("Start Trace Worker."));
  EXPECT_LT(text.find("Start Trace Worker."), text.find("HB Started."));
  EXPECT_LT(text.find("HB Stoped."), text.find("Event Thread exit"));
}

TEST_F(FacadeTest, RegisterRecordsTheApplicationOnce) {
  EXPECT_EQ(facade->registerApp("M", ""), "TQAA");
  EXPECT_EQ(facade->registerApp("M", ""), "TQAA");
  EXPECT_EQ(facade->registerApp("Ma", "2"), "TWEy");
  EXPECT_TRUE(facade->isRegistered("TQAA"));
  // The facade is still alive here, so the rows must be in the table by the time registerApp
  // returns, unlike events and actions.
  auto db = raw();
  auto rows = db.rows("select appId, name, version from AppInfoTbl order by id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"TQAA", "M", ""}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"TWEy", "Ma", "2"}));
}

TEST_F(FacadeTest, StartEventIsLoggedAndStoredWithMetrics) {
  std::string id = facade->registerApp("M", "1.2");
  facade->logEvent(id, 3);
  facade->logEvent(id, 0);
  finish();
  EXPECT_TRUE(logHas(2, "M Started."));
  auto rows = raw().rows("select type, name, version, metrics, timestamp from EventTbl order by id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "3");
  EXPECT_EQ(rows[0][1], "M");
  EXPECT_EQ(rows[0][2], "1.2");
  // The start event, type 3, carries a metrics value of 1, and the type 0 event below carries 0.
  EXPECT_EQ(rows[0][3], "1");
  EXPECT_NEAR(std::stoll(rows[0][4]), static_cast<long long>(std::time(nullptr)), 60);
  EXPECT_EQ(rows[1][0], "0");
  EXPECT_EQ(rows[1][3], "0");
}

// A flood of starts is said in the log by at most one "Started." line per application and second;
// the starts between are counted in a line of their own, and at the stop none is left unsaid.
TEST_F(FacadeTest, StartsAreSaidOncePerSecondAndTheRestCounted) {
  const std::map<std::string, int> starts = {{"M", 3000}, {"N", 5}};
  const auto began = std::chrono::steady_clock::now();
  for (const auto& [name, n] : starts) {
    const std::string id = facade->registerApp(name, "1");
    for (int i = 0; i < n; ++i) ASSERT_TRUE(facade->logEvent(id, 3));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  finish();
  const std::string text = log();
  for (const auto& [name, n] : starts) {
    const int lines = logCount(2, name + " Started.");
    long long counted = 0;
    const std::string more = "\r\n" + name + ": ";
    for (size_t at = text.find(more); at != std::string::npos; at = text.find(more, at + 1))
      counted += std::atoll(text.c_str() + at + more.size());
    EXPECT_EQ(lines + counted, n) << name << "\n" << text;
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, seconds + 2) << name;
  }
  EXPECT_EQ(raw().count("EventTbl"), 3005);
}

TEST_F(FacadeTest, EventTypesAboveFourAndUnknownIdsAreNotRecorded) {
  std::string id = facade->registerApp("M", "");
  // The two kinds of refusal differ: a type above 4 is dropped without an event line in the log,
  // while a valid type for an unknown id is logged as not found.
  facade->logEvent(id, 7);
  facade->logEvent(id, 0xFFFFFFFFu);  // a negative code from a loopback client
  facade->logEvent("nobody", 2);
  finish();
  EXPECT_EQ(raw().count("EventTbl"), 0);
  EXPECT_FALSE(logContains("event [7]"));
  EXPECT_FALSE(logContains("event [-1]"));
  EXPECT_TRUE(logHas(2, "AppId [nobody] Not Found for event [2]."));
}

TEST_F(FacadeTest, StopEventForgetsTheApplicationUntilItRegistersAgain) {
  std::string id = facade->registerApp("M", "");
  // Type 4 is the stop event. It takes the id out of the table before the call returns, so the
  // reports that follow are refused until the application registers again.
  facade->logEvent(id, 4);
  EXPECT_FALSE(facade->isRegistered(id));
  facade->logAction(id, "dropped", "x");
  facade->logActionCount(id, "dropped", 2);
  facade->logEvent(id, 1);
  // The id depends only on name and version, so registering again gives the same id and the same
  // action table.
  facade->registerApp("M", "");
  facade->logAction(id, "kept", "y");
  finish();
  EXPECT_TRUE(logHas(2, "M Stoped."));
  EXPECT_TRUE(logHas(2, "AppId [TQAA] Not Found for event [1]."));
  auto rows = raw().rows("select key from \"TQAA\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "kept");
  // The second registration meets the row the first one left: still one AppInfoTbl row.
  EXPECT_EQ(raw().count("AppInfoTbl"), 1);
}

TEST_F(FacadeTest, ActionsLandInTheApplicationsTable) {
  std::string id = facade->registerApp("Zm9v", "bar");
  facade->logAction(id, "Open", "file 'a'.txt");
  facade->logActionCount(id, "Save", 42);
  facade->logAction(id, "Big", std::string(5000, 'x'));
  facade->logAction("unknown", "Open", "");
  finish();
  // The table is named after the id, which may contain "+" or "/", so the name has to be quoted in
  // SQL.
  auto rows = raw().rows("select type, key, count, data from \"" + id + "\" order by id");
  ASSERT_EQ(rows.size(), 3u);
  // Actions are stored as type 5. A plain action counts 1 and keeps its text; a counted one keeps
  // its number and has empty data.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"5", "Open", "1", "file 'a'.txt"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"5", "Save", "42", ""}));
  // Data is cut at 2048 bytes, so 5000 characters of "x" keep the first 2048.
  EXPECT_EQ(rows[2][3], std::string(2048, 'x'));
  EXPECT_FALSE(raw().tableExists("unknown"));
}

// The cut never splits a character: 700 euro signs (3 bytes each) keep 682 whole ones.
TEST_F(FacadeTest, TheCutOfActionDataKeepsWholeCharacters) {
  std::string id = facade->registerApp("Utf", "8");
  std::string euros;
  for (int i = 0; i < 700; ++i) euros += "\xe2\x82\xac";
  facade->logAction(id, "Euro", euros);
  facade->logAction(id, "Ascii", std::string(2047, 'a') + "\xc3\xa9");  // the 2-byte character would end at 2049
  facade->logAction(id, "Exact", std::string(2046, 'a') + "\xc3\xa9" + "tail");  // ends at 2048: kept
  finish();
  auto rows = raw().rows("select key, data from \"" + id + "\" order by id");
  ASSERT_EQ(rows.size(), 3u);
  // 682 characters take 2046 bytes; one more would end at 2049, past the limit of 2048.
  EXPECT_EQ(rows[0][1], euros.substr(0, 682 * 3));
  EXPECT_EQ(rows[1][1], std::string(2047, 'a'));
  EXPECT_EQ(rows[2][1], std::string(2046, 'a') + "\xc3\xa9");
}

// Nothing accepted is lost when the facade goes at once after many reports from several threads.
TEST_F(FacadeTest, EverythingAcceptedIsWrittenOnDestruction) {
  constexpr int kThreads = 4, kActions = 500;
  std::string id = facade->registerApp("M", "");
  facade->logEvent(id, 3);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      // The key names the caller and the data its position, so both the source and the order of a
      // row can be checked later.
      for (int i = 0; i < kActions; ++i) facade->logAction(id, "a" + std::to_string(t), std::to_string(i));
      facade->logEvent(id, 1);
    });
  }
  for (auto& c : callers) c.join();
  // Destroying the facade right after the joins, with no wait, leaves it to the destructor to
  // write what is still queued.
  finish();
  // 4 callers with 500 actions each make 2000 rows; the events are the one start above and one
  // from each caller.
  EXPECT_EQ(raw().count("TQAA"), kThreads * kActions);
  EXPECT_EQ(raw().count("EventTbl"), 1 + kThreads);
  // Each caller's rows, in its order, each with its own text: the records the writer hands back for
  // reuse carry nothing of an earlier report into a later one.
  std::vector<std::vector<std::string>> perCaller(kThreads);
  for (const auto& r : raw().rows("select key, count, data from \"TQAA\" order by id")) {
    ASSERT_EQ(r.size(), 3u);
    ASSERT_EQ(r[1], "1");
    // Drops the leading "a" of the key, so "a2" gives caller 2.
    int t = std::stoi(r[0].substr(1));
    ASSERT_TRUE(t >= 0 && t < kThreads) << r[0];
    perCaller[t].push_back(r[2]);
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(perCaller[t].size(), static_cast<std::size_t>(kActions));
    for (int i = 0; i < kActions; ++i) EXPECT_EQ(perCaller[t][i], std::to_string(i)) << "caller " << t;
  }
}

// A caller whose reports follow rows already written fills the records the writer handed back: every
// row still holds its own report, the short ones after long ones and the plain actions after count
// reports included.
TEST_F(FacadeTest, ReportsAfterWrittenRowsCarryNothingOfThem) {
  std::string id = facade->registerApp("M", "");
  using Row = std::vector<std::string>;  // key, count, data
  std::vector<Row> sent;
  for (int wave = 0; wave < 4; ++wave) {
    for (int i = 0; i < 150; ++i) {
      if (wave == 0) {
        facade->logActionCount(id, "n", 42);
        sent.push_back({"n", "42", ""});
        continue;
      }
      std::string data = wave == 2 ? std::to_string(i) : std::string(40, static_cast<char>('a' + wave)) + std::to_string(i);
      const std::string key = wave == 3 ? "k" : "key" + std::to_string(wave);
      facade->logAction(id, key, data);
      sent.push_back({key, "1", data});
    }
    const long long target = static_cast<long long>(sent.size());
    ASSERT_TRUE(ovltest::waitFor([&] { return raw().count("TQAA") == target; }));
  }
  finish();
  auto rows = raw().rows("select key, count, data from \"TQAA\" order by id");
  ASSERT_EQ(rows.size(), sent.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], sent[i]) << i;
}

// The APP strategy: with rows for A (collected) and B (not), only A is recorded.
class StrategyTest : public EngineTest {};

TEST_F(StrategyTest, OnlyCollectedApplicationsAreRecorded) {
  {
    auto* db = openDb();
    ASSERT_TRUE(db->InsertAppStrategy({1, "A", true}));
    ASSERT_TRUE(db->InsertAppStrategy({2, "B", false}));
  }
  auto facade = std::make_unique<OvDataFilter>();
  // Reporting before both rows are loaded would prove nothing, because an empty strategy lets
  // every application through, B and C included.
  ASSERT_TRUE(ovltest::waitFor([&] { return facade->dataProcess()->strategySize() == 2; }));
  struct Case {
    std::string name;
    bool recorded;
  };
  // C has no row at all: once the strategy has entries, an unlisted application is treated like
  // one marked as not collected.
  const std::vector<Case> cases = {{"A", true}, {"B", false}, {"C", false}};
  for (const auto& c : cases) {
    std::string id = facade->registerApp(c.name, "");
    facade->logEvent(id, 3);
    facade->logAction(id, "act", "");
    facade->logActionCount(id, "cnt", 3);
  }
  facade.reset();
  auto db = raw();
  for (const auto& c : cases) {
    std::string id = OvDataFilter::makeAppId(c.name, "");
    auto events = db.rows("select count(*) from EventTbl where name='" + c.name + "'");
    EXPECT_EQ(events[0][0], c.recorded ? "1" : "0") << c.name;
    // A has one row from logAction and one from logActionCount. For the others count() gives -1,
    // as no action table was made for them.
    EXPECT_EQ(db.count(id), c.recorded ? 2 : -1) << c.name;
    // The message must appear for B and C and must be absent for A, so both directions are checked
    // in one comparison.
    EXPECT_EQ(logHas(2, "DataBase is not ready for AppId [" + id + "] with event [3]."), !c.recorded) << c.name;
  }
}

TEST_F(StrategyTest, EmptyStrategyEnablesEveryApplication) {
  auto facade = std::make_unique<OvDataFilter>();
  // The name has not been registered yet, so the answer comes from the empty strategy and not from
  // the application table.
  EXPECT_TRUE(facade->dataProcess()->isAppEnabled("anything"));
  std::string id = facade->registerApp("anything", "");
  facade->logEvent(id, 2);
  facade.reset();
  EXPECT_EQ(raw().count("EventTbl"), 1);
}

}  // namespace
