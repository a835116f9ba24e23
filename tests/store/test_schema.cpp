#include <filesystem>
#include <regex>

#include "tests/harness/test_clock.h"
#include "tests/store/store_fixture.h"

namespace {

using ovltest::SqliteReader;
using ovltest::SqliteWriter;
using ZEL::OvDatabase;

// The form of a random (version 4) UUID in lower case: the third group begins with 4 and the
// fourth with 8, 9, a or b.
const std::regex kGuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class Schema : public storetest::StoreTest {
 protected:
  // Prepares the database file before the service's first start.
  void seed(const std::string& sql) {
    // SQLite creates a missing file but not a missing folder.
    std::filesystem::create_directories(dataFolder());
    SqliteWriter raw(traceDb());
    // ASSERT leaves only this helper, not the calling test, which goes on with the failure
    // recorded.
    ASSERT_TRUE(raw.exec(sql)) << sql;
  }
  // The column count belongs to the prepared statement, so no Step is needed and an empty table
  // works too.
  int columnsOfLocalInfo() {
    auto st = db()->SelectAll("LocalInfoTbl");
    return st->ColumnCount();
  }
};

TEST_F(Schema, FirstStartCreatesTheFixedTablesAndNoGuid) {
  OvDatabase* d = db();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Path(), traceDb());
  EXPECT_TRUE(std::filesystem::exists(traceDb()));
  for (const char* t : {"LocalInfoTbl", "EventTbl", "AppInfoTbl", "AppStrategyTbl"}) EXPECT_TRUE(d->TableExists(t)) << t;
  EXPECT_FALSE(d->TableExists("AppFilterTbl"));
  EXPECT_FALSE(regGet("guid"));
  EXPECT_TRUE(logHas(2, "Start to init Db."));
  EXPECT_TRUE(logHas(2, "Init Db done."));
  EXPECT_EQ(d->GetSysInfo().language_id, -1);
  EXPECT_EQ(d->GetSysInfo().timezone, 13);
  EXPECT_EQ(d->TimeShift(), 0);

  // Each fixed table as its create statement wrote it (SQLite keeps the text as given).
  SqliteReader raw(traceDb());
  // Compared character by character, so the doubled spaces in some of these texts are part of what
  // is expected.
  const std::pair<const char*, const char*> statements[] = {
      {"LocalInfoTbl", "CREATE TABLE LocalInfoTbl(devid TEXT primary key,  checksum TEXT)"},
      {"EventTbl",
       "CREATE TABLE EventTbl(id INTEGER primary key autoincrement, type INTEGER, name TEXT, version TEXT, "
       "timestamp INTEGER, metrics INTEGER)"},
      {"AppInfoTbl",
       "CREATE TABLE AppInfoTbl(id INTEGER  primary key autoincrement, appId TEXT unique , name TEXT, version TEXT)"},
      {"AppStrategyTbl",
       "CREATE TABLE AppStrategyTbl(id INTEGER primary key autoincrement, app_id INTEGER, app_name TEXT, start INTEGER)"},
  };
  for (const auto& [table, sql] : statements)
    EXPECT_EQ(raw.scalar("select sql from sqlite_master where type='table' and name=?", std::string(table)), sql)
        << table;
}

TEST_F(Schema, SecondStartGivesAnEmptyRegistryGuidANewOne) {
  // The first start only makes the tables; the GUID is written by the second, which finds
  // LocalInfoTbl there but no row in it and no value in the registry.
  db();
  ASSERT_FALSE(regGet("guid"));
  restart();
  auto guid = regGet("guid");
  ASSERT_TRUE(guid);
  EXPECT_TRUE(std::regex_match(*guid, kGuid)) << *guid;
  EXPECT_TRUE(logHas(3, "Read guid from Reg failed."));
  EXPECT_TRUE(logHas(2, "Create Localinfo record done."));
  restart();
  EXPECT_EQ(regGet("guid"), guid);  // kept from then on
}

// One starting state of table, row and registry value, with the result expected after one start.
// The registry value wins over the devid of the row, the devid fills an empty registry, and a new
// GUID is made only when neither gives one.
struct GuidCase {
  // Also the name of the test, so letters and digits only.
  const char* name;
  const char* table;  // LocalInfoTbl as found at start
  const char* row;    // its row, or nullptr
  const char* regGuid;  // nullptr: no value
  // Expected registry value afterwards: a fixed text, or "NEW" for a fresh random GUID.
  const char* expectGuid;
  // True for the cases whose LocalInfoTbl has no row at the start; a row with an empty devid still
  // counts as a row.
  bool expectRecordLine;
  int expectColumns;
};

class GuidCheck : public Schema, public ::testing::WithParamInterface<GuidCase> {};

TEST_P(GuidCheck, ReconcilesTheDatabaseAndTheRegistry) {
  const auto& c = GetParam();
  // The table text is joined straight to the statement, so it has to bring its own parentheses.
  seed(std::string("create table LocalInfoTbl") + c.table);
  if (c.row) seed(std::string("insert into LocalInfoTbl values") + c.row);
  if (c.regGuid) regSet("guid", c.regGuid);

  db();
  auto guid = regGet("guid");
  ASSERT_TRUE(guid);
  if (std::string(c.expectGuid) == "NEW") {
    EXPECT_TRUE(std::regex_match(*guid, kGuid)) << *guid;
  } else {
    EXPECT_EQ(*guid, c.expectGuid);
  }
  EXPECT_EQ(logHas(2, "Create Localinfo record done."), c.expectRecordLine);
  // The warning is expected exactly when the registry held no value, even if the row then supplies
  // the GUID.
  EXPECT_EQ(logHas(3, "Read guid from Reg failed."), c.regGuid == nullptr);
  EXPECT_EQ(columnsOfLocalInfo(), c.expectColumns);
}

// The current layout, and one with a column too many that a start has to replace. In the rebuild
// case the devid dddd still reaches the registry although its table is replaced.
const char* kTwo = "(devid TEXT primary key,  checksum TEXT)";
const char* kThree = "(devid TEXT primary key, checksum TEXT, extra TEXT)";

INSTANTIATE_TEST_SUITE_P(
    Cases, GuidCheck,
    ::testing::Values(
        GuidCase{"DevidWrittenBackToEmptyRegistry", kTwo, "('11111111-2222-4333-8444-555555555555', 'c')",
                 nullptr, "11111111-2222-4333-8444-555555555555", false, 2},
        GuidCase{"EmptyDevidAndRegistryGiveNewGuid", kTwo, "('', 'c')", nullptr, "NEW", false, 2},
        GuidCase{"RegistryGuidIsKeptOverDevid", kTwo, "('aaaa', 'c')", "bbbb", "bbbb", false, 2},
        GuidCase{"NoRowAndEmptyRegistryGiveNewGuid", kTwo, nullptr, nullptr, "NEW", true, 2},
        GuidCase{"NoRowKeepsRegistryGuid", kTwo, nullptr, "cccc", "cccc", true, 2},
        GuidCase{"ThreeColumnsAreRebuiltWithTwo", kThree, "('dddd', 'c', 'x')", nullptr, "dddd", false, 2},
        GuidCase{"ThreeColumnsWithoutRowRebuilt", kThree, nullptr, "eeee", "eeee", true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Schema, OldLayoutRebuildEmptiesTheTable) {
  seed(std::string("create table LocalInfoTbl") + kThree);
  seed("insert into LocalInfoTbl values('dddd', 'c', 'x')");
  std::string checksum;
  // The rebuild does not carry the row over: checksum c is gone and the read finds nothing.
  EXPECT_FALSE(db()->ReadLocalInfoChecksum(checksum));
}

TEST_F(Schema, MissingServiceKeyLeavesTheRegistryAlone) {
  seed(std::string("create table LocalInfoTbl") + kTwo);
  // Removed before the first db() call, so the start itself has to manage without the key.
  deleteServiceKey();
  ZEL::OvDatabase* d = db();
  EXPECT_TRUE(d->TableExists("EventTbl"));
  HKEY k = nullptr;
  // The open is expected to fail, so there is no handle to close.
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_READ, &k), ERROR_SUCCESS);
  d->SetTimeShift(d->Now() + 100);  // not saved, and no key is created
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_READ, &k), ERROR_SUCCESS);
}

TEST_F(Schema, OldFilterTableIsDroppedAndOtherTablesKept) {
  seed("create table AppFilterTbl(a TEXT)");
  seed("create table EventTbl(id INTEGER primary key autoincrement, type INTEGER, name TEXT, version TEXT, "
       "timestamp INTEGER, metrics INTEGER)");
  seed("insert into EventTbl(type, name) values(3, 'kept')");
  ZEL::OvDatabase* d = db();
  EXPECT_FALSE(d->TableExists("AppFilterTbl"));
  int n = -1;
  ASSERT_TRUE(d->CountEvents(n));
  // The one seeded event is still there, so the start kept the existing table instead of making it
  // anew.
  EXPECT_EQ(n, 1);
}

TEST_F(Schema, TableExistsTakesTheNameAsAValue) {
  ZEL::OvDatabase* d = db();
  // Bound as a value this is merely an unknown name; as SQL text the condition would be true for
  // every table.
  EXPECT_FALSE(d->TableExists("x' or '1'='1"));
  EXPECT_FALSE(d->TableExists(""));
  // Case is ignored in the comparison, but the trailing space still makes this another name.
  EXPECT_FALSE(d->TableExists("eventtbl "));
}

// ---- time shift ----

class TimeShift : public storetest::StoreTest {
 protected:
  static void clearShift() {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    // The result is ignored because the value may not be there yet.
    RegDeleteValueA(k, "shift");
    RegCloseKey(k);
  }
};

TEST_F(TimeShift, SetShiftIsSavedAndRestoredAtTheNextStart) {
  ZEL::OvDatabase* d = db();
  std::int64_t local = static_cast<std::int64_t>(std::time(nullptr));
  d->SetTimeShift(local + 3600);
  // The clock may tick between the two readings.
  EXPECT_GE(d->TimeShift(), 3599);
  EXPECT_LE(d->TimeShift(), 3600);
  EXPECT_GE(d->Now() - static_cast<std::int64_t>(std::time(nullptr)), 3599);
  EXPECT_EQ(regGet("shift"), std::to_string(d->TimeShift()));
  EXPECT_TRUE(logHas(2, "Time shift: " + std::to_string(d->TimeShift())));
  // The exact value is kept, so the comparisons after the restarts need no tolerance.
  std::int64_t saved = d->TimeShift();

  d = restart();
  EXPECT_EQ(d->TimeShift(), saved);
  // Adds to the present shift: 3600 - 4000 gives -400, so a negative value has to survive saving
  // and loading as well.
  d->AdjustTimeShift(-4000);
  EXPECT_EQ(d->TimeShift(), saved - 4000);
  EXPECT_EQ(regGet("shift"), std::to_string(saved - 4000));
  EXPECT_EQ(restart()->TimeShift(), saved - 4000);
}

// A saved shift is taken when it is a signed 64-bit decimal that keeps Now() within 1970 to 2199;
// any other leaves the shift at 0, so that Now() never leaves that range nor overflows.
TEST_F(TimeShift, LoadReadsSigned64BitDecimalsInRangeOnly) {
  struct Case {
    const char* text;  // nullptr: no value
    std::int64_t shift;
    bool loaded;
    bool errorLine;
    bool rangeLine;
  } cases[] = {
      {nullptr, 0, false, false, false},
      {"", 0, false, false, false},
      {"3600", 3600, true, false, false},
      {"-86400", -86400, true, false, false},
      {"9223372036854775807", 0, false, false, true},
      {"-9223372036854775808", 0, false, false, true},
      {"7258118400", 0, false, false, true},   // beyond 2199 from any clock after 1970
      {"-3000000000", 0, false, false, true},  // before 1970 from any clock before 2065
      {"12x", 0, false, true, false},
      {"9223372036854775808", 0, false, true, false},
      {" 5", 0, false, true, false},
      {"1.5", 0, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    clearShift();
    if (c.text) regSet("shift", c.text);
    resetServiceLogForTest();
    std::filesystem::remove(serviceLog());
    ZEL::OvDatabase* d = restart();
    EXPECT_EQ(d->TimeShift(), c.shift);
    EXPECT_EQ(logHasPrefix(3, "lexical_cast error: ["), c.errorLine);
    EXPECT_EQ(logHas(3, std::string("Ignoring shift [") + (c.text ? c.text : "") + "]: out of range."), c.rangeLine)
        << log();
    EXPECT_EQ(d->LoadTimeShift(), c.loaded);
    EXPECT_EQ(d->TimeShift(), c.shift);
    const std::int64_t local = d->GetClock().wallSeconds();
    EXPECT_NEAR(static_cast<double>(d->Now()), static_cast<double>(local + c.shift), 2.0);
  }
}

// A saved shift out of range met later leaves the one held; rows keep stamps from it.
TEST_F(TimeShift, ASavedShiftOutOfRangeLeavesTheOneHeld) {
  regSet("shift", "3600");
  ZEL::OvDatabase* d = db();
  ASSERT_EQ(d->TimeShift(), 3600);
  regSet("shift", "9223372036854775000");
  EXPECT_FALSE(d->LoadTimeShift());
  EXPECT_EQ(d->TimeShift(), 3600);
  EXPECT_TRUE(logHas(3, "Ignoring shift [9223372036854775000]: out of range.")) << log();
  ASSERT_TRUE(d->InsertEvent({3, "A", "1", true}));
  const auto stamp = SqliteReader(traceDb()).scalar("SELECT timestamp FROM EventTbl");
  ASSERT_TRUE(stamp);
  EXPECT_NEAR(std::stod(*stamp), static_cast<double>(d->GetClock().wallSeconds() + 3600), 2.0);
}

// A server time or a change of the shift that would put Now() outside 1970 to 2199 is refused
// and leaves the shift, and what is saved, as they were. The clock moves after the good time, so
// that a shift set again from it would show.
TEST_F(TimeShift, ServerTimesAndChangesOutOfRangeLeaveTheShift) {
  ZEL::OvDatabase* d = db();
  ovltest::TestClock clock;
  d->SetClock(&clock);
  ASSERT_TRUE(d->SetTimeShift(d->GetClock().wallSeconds() + 3600));
  const std::int64_t shift = d->TimeShift();
  clock.setForward(1000 * 1000);
  for (std::int64_t t : {INT64_MAX, INT64_MIN, std::int64_t{-1}, ZEL::kTimeLimit}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(d->SetTimeShift(t));
    EXPECT_TRUE(logHas(3, "Ignoring server time [" + std::to_string(t) + "]: out of range.")) << log();
    EXPECT_EQ(d->TimeShift(), shift);
    EXPECT_EQ(regGet("shift"), std::to_string(shift));
  }
  const std::int64_t now = d->Now();
  for (std::int64_t delta : {INT64_MAX, INT64_MIN, ZEL::kTimeLimit - now, -now - 1}) {
    SCOPED_TRACE(delta);
    EXPECT_FALSE(d->AdjustTimeShift(delta));
    EXPECT_TRUE(logHas(3, "Ignoring time shift change [" + std::to_string(delta) + "]: out of range.")) << log();
    EXPECT_EQ(d->TimeShift(), shift);
    EXPECT_EQ(regGet("shift"), std::to_string(shift));
  }
  // The edges themselves are times.
  EXPECT_TRUE(d->SetTimeShift(ZEL::kTimeLimit - 1));
  EXPECT_NEAR(static_cast<double>(d->Now()), static_cast<double>(ZEL::kTimeLimit - 1), 2.0);
  EXPECT_TRUE(d->SetTimeShift(1000));
  EXPECT_TRUE(d->AdjustTimeShift(-(d->Now() - 500)));
  EXPECT_NEAR(static_cast<double>(d->Now()), 500.0, 2.0);
  d->SetClock(nullptr);
}

TEST_F(TimeShift, BadTextResetsALoadedShiftToZero) {
  regSet("shift", "3600");
  ZEL::OvDatabase* d = db();
  ASSERT_EQ(d->TimeShift(), 3600);
  // Changed behind the running store: the failed load must not leave the earlier 3600 in force.
  regSet("shift", "12x");
  EXPECT_FALSE(d->LoadTimeShift());
  EXPECT_EQ(d->TimeShift(), 0);
  EXPECT_TRUE(logHasPrefix(3, "lexical_cast error: ["));
}

}  // namespace
