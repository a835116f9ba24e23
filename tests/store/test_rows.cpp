#include <vector>

#include "tests/harness/sync_counter.h"
#include "tests/store/store_fixture.h"

namespace {

using ZEL::ActionItem;
using ZEL::AppInfo;
using ZEL::AppStrategyEntry;
using ZEL::EventItem;

class Rows : public storetest::StoreTest {
 protected:
  // Collects column 0 of every remaining row. The statement is taken by value, so it is gone when
  // the call returns and cannot stand in the way of a later drop. An empty table and a statement
  // that cannot step both give an empty vector.
  std::vector<int> ids(std::unique_ptr<CStatement> st) {
    std::vector<int> out;
    while (st->Step()) out.push_back(st->GetInt(0));
    return out;
  }
  // Both ends are included: range(3, 5) gives 3, 4, 5.
  static std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  }
};

class ActionTables : public Rows, public ::testing::WithParamInterface<const char*> {};

TEST_P(ActionTables, AnyAppIdNamesATable) {
  const std::string appId = GetParam();
  ZEL::OvDatabase* d = db();
  // Key and data hold both kinds of quote and a comment start, so a value pasted into the SQL text
  // instead of bound would break the insert or change what is stored.
  ActionItem item{5, appId, "it's a \"key\"", 3, "data with ' and \" and ;--"};
  EXPECT_FALSE(d->InsertAction(item));  // no table yet: the caller creates it and retries
  ASSERT_TRUE(d->CreateActionTable(appId));
  EXPECT_TRUE(d->TableExists(appId));
  EXPECT_FALSE(d->CreateActionTable(appId));
  // The count follows the loop, so the row with id i + 1 must hold count i; the read below thereby
  // checks the order as well as the contents.
  for (int i = 0; i < 5; ++i) {
    item.count = i;
    ASSERT_TRUE(d->InsertAction(item));
  }
  // Starts at -1 so that a call which reports success without writing the output is noticed.
  int n = -1;
  ASSERT_TRUE(d->CountRows(appId, n));
  EXPECT_EQ(n, 5);

  auto st = d->SelectAll(appId);
  ASSERT_EQ(st->ColumnCount(), 6);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(st->Step());
    EXPECT_EQ(st->GetInt(0), i + 1);
    EXPECT_EQ(st->GetInt(1), 5);
    EXPECT_EQ(st->GetText(2), item.key);
    EXPECT_EQ(st->GetInt(3), i);
    EXPECT_EQ(st->GetText(4), item.data);
    // The stamp is written at the insert and compared later, hence the tolerance of two seconds.
    EXPECT_NEAR(std::stoll(st->GetText(5)), d->Now(), 2);
  }
  EXPECT_FALSE(st->Step());
  // SQLite may refuse to drop a table that a statement is still reading, so the statement goes
  // first.
  st.reset();

  // Ids 1 and 2 go. The skip of 1 in the batch below counts the rows still there, not ids, so that
  // batch starts at 4.
  ASSERT_TRUE(d->DeleteActions(appId, 2));
  EXPECT_EQ(ids(d->SelectAll(appId)), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(ids(d->SelectBatch(appId, 1)), (std::vector<int>{4, 5}));
  ASSERT_TRUE(d->DropTable(appId));
  EXPECT_FALSE(d->TableExists(appId));
  EXPECT_FALSE(d->CountRows(appId, n));
  EXPECT_TRUE(d->TableExists("EventTbl"));  // nothing else went with it
}

// Names for the cases above, in their order: the app ids themselves hold quotes and spaces.
std::string actionTableCase(const ::testing::TestParamInfo<const char*>& info) {
  // Indexed by the position of the parameter: a value added to the list below needs a name at the
  // same place here, or the lookup runs past the end. GoogleTest takes no quotes or spaces in
  // these names.
  static const char* const kNames[] = {"Base64PlusSlash", "Base64", "Random", "Quotes", "Injection", "LikeEventTbl",
                                       "Space"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Names, ActionTables,
                         ::testing::Values("Zm9v+YmFy/QUFB", "QUJD", "App12345", "we\"ird\"\"name",
                                           "x\"; drop table EventTbl; --", "EventTbl_x", "with space"),
                         actionTableCase);

// The insert statement is kept from one row to the next: rows still go to their own application's
// table when applications take turns, and none reaches a table that was dropped meanwhile.
TEST_F(Rows, InsertsFollowTheirTableThroughDropsAndOtherApplications) {
  ZEL::OvDatabase* d = db();
  const std::string a = "QUJD", b = "App12345";
  auto datas = [&](const std::string& t) {
    std::vector<std::string> out;
    // The statement lives in the loop header and ends with the loop, before the caller touches the
    // table again.
    for (auto st = d->SelectAll(t); st->Step();) out.push_back(st->GetText(4));
    return out;
  };
  ASSERT_TRUE(d->CreateActionTable(a));
  ASSERT_TRUE(d->CreateActionTable(b));
  ASSERT_TRUE(d->InsertAction(ActionItem{5, a, "k", 1, "a1"}));
  ASSERT_TRUE(d->InsertAction(ActionItem{5, b, "k", 1, "b1"}));
  ASSERT_TRUE(d->InsertAction(ActionItem{5, a, "k", 1, "a2"}));
  // The last insert went to this same table, so a statement kept for it is at its most stale here.
  // The next insert has to fail without bringing the table back.
  ASSERT_TRUE(d->DropTable(a));
  EXPECT_FALSE(d->InsertAction(ActionItem{5, a, "k", 1, "into the dropped table"}));
  EXPECT_FALSE(d->TableExists(a));
  // The failed insert must not spoil the following one for another application.
  ASSERT_TRUE(d->InsertAction(ActionItem{5, b, "k", 1, "b2"}));
  ASSERT_TRUE(d->CreateActionTable(a));
  ASSERT_TRUE(d->InsertAction(ActionItem{5, a, "k", 1, "a3"}));
  // Only the row written after the table was made again: a1 and a2 went with the drop.
  EXPECT_EQ(datas(a), (std::vector<std::string>{"a3"}));
  EXPECT_EQ(datas(b), (std::vector<std::string>{"b1", "b2"}));
}

TEST_F(Rows, NamesHoldingNulNameNoTable) {
  ZEL::OvDatabase* d = db();
  // The length is given because the constructor would otherwise stop at the NUL and make the
  // ordinary name "Ev".
  std::string bad("Ev\0x", 4);
  int n = 0;
  EXPECT_FALSE(d->CreateActionTable(bad));
  EXPECT_FALSE(d->CountRows(bad, n));
  EXPECT_FALSE(d->DropTable(bad));
  EXPECT_FALSE(d->InsertAction(ActionItem{5, bad, "k", 1, ""}));
  // Even for a name that is refused SelectAll returns a statement object, one that yields no row.
  EXPECT_FALSE(d->SelectAll(bad)->Step());
}

TEST_F(Rows, DeleteOldestTakesTheSmallestIds) {
  // A count of 0 or less deletes nothing and a count above the number of rows empties the table;
  // all of these still report success.
  struct Case {
    int rows, n;
    std::vector<int> left;
  } cases[] = {
      {5, 0, range(1, 5)}, {5, -1, range(1, 5)}, {5, 2, range(3, 5)}, {5, 5, {}}, {5, 50, {}}, {0, 3, {}},
  };
  ZEL::OvDatabase* d = db();
  const std::string t = "Zm9v+YmFy/QUFB";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, delete " << c.n);
    // The result is ignored, as the first round has no table to drop. A new table per case makes
    // the ids start at 1 again.
    d->DropTable(t);
    ASSERT_TRUE(d->CreateActionTable(t));
    for (int i = 0; i < c.rows; ++i) ASSERT_TRUE(d->InsertAction(ActionItem{5, t, "k", 1, ""}));
    EXPECT_TRUE(d->DeleteOldest(t, c.n));
    EXPECT_EQ(ids(d->SelectAll(t)), c.left);
  }
}

TEST_F(Rows, SelectBatchReadsAtMostFortyRowsBehindTheSkipped) {
  ZEL::OvDatabase* d = db();
  const std::string t = "QmF0Y2g=";
  ASSERT_TRUE(d->CreateActionTable(t));
  // One transaction around the 100 inserts spares a commit for each row.
  ASSERT_TRUE(d->Begin());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(d->InsertAction(ActionItem{5, t, "k", i, ""}));
  ASSERT_TRUE(d->Commit());
  // With 100 rows, skipping 80 leaves a short batch of 20 and skipping 100 an empty one. A
  // negative skip counts as 0.
  struct Case {
    int skip;
    std::vector<int> rows;
  } cases[] = {{0, range(1, 40)}, {40, range(41, 80)}, {80, range(81, 100)}, {100, {}}, {-5, range(1, 40)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip);
    EXPECT_EQ(ids(d->SelectBatch(t, c.skip)), c.rows);
  }
}

// What an upload pass reads and deletes: at most limit rows behind an id, and every row up to an id,
// through statements kept from call to call that follow their table through a drop. The pass's
// delete commits without a sync of its own, inside a transaction it is part of it, and every other
// write still syncs.
TEST_F(Rows, APassReadsAndDeletesBehindIdsAndItsDeletesReachTheDisk) {
  ZEL::OvDatabase* d = db();
  const std::string t = "UGFzcw==";
  ASSERT_TRUE(d->CreateActionTable(t));
  ASSERT_TRUE(d->Begin());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(d->InsertAction(ActionItem{5, t, "k", i, "d" + std::to_string(i)}));
  ASSERT_TRUE(d->Commit());
  std::vector<ZEL::StoredAction> rows;
  auto readIds = [&](std::int64_t after, int limit) {
    std::vector<int> out;
    EXPECT_TRUE(d->ReadActions(t, after, limit, rows));
    for (const auto& r : rows) out.push_back(static_cast<int>(r.id));
    return out;
  };
  EXPECT_EQ(readIds(0, 40), range(1, 40));
  EXPECT_EQ(rows[1].key, "k");
  EXPECT_EQ(rows[1].count, 1);
  EXPECT_EQ(rows[1].data, "d1");
  EXPECT_EQ(readIds(95, 40), range(96, 100));
  EXPECT_EQ(readIds(100, 40), std::vector<int>{});

  // The log emptied first, so that no checkpoint is due, and begun again (its start is synced once).
  ASSERT_TRUE(d->Checkpoint());
  ASSERT_TRUE(d->InsertAction(ActionItem{5, t, "k", 1, "d100"}));
  ovltest::syncs::start(dataFolder());
  ASSERT_TRUE(d->DeleteActionsUpTo(t, 40));
  const int deleteSyncs = ovltest::syncs::stop();
  ovltest::syncs::start(dataFolder());
  ASSERT_TRUE(d->InsertAction(ActionItem{5, t, "k", 1, "synced"}));
  const int insertSyncs = ovltest::syncs::stop();
  // A delete that a power cut could undo would send its rows again after the next start.
  EXPECT_GE(deleteSyncs, 1) << "the pass's delete was not synced";
  EXPECT_GE(insertSyncs, 1) << "a write after the pass's delete syncs too";
  EXPECT_EQ(readIds(0, 200), range(41, 102));

  ASSERT_TRUE(d->Begin());
  ASSERT_TRUE(d->DeleteActionsUpTo(t, 60));
  ASSERT_TRUE(d->Rollback());
  EXPECT_EQ(readIds(0, 200), range(41, 102));

  ASSERT_TRUE(d->DropTable(t));
  EXPECT_FALSE(d->ReadActions(t, 0, 40, rows));
  EXPECT_FALSE(d->DeleteActionsUpTo(t, 1));
  ASSERT_TRUE(d->CreateActionTable(t));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d->InsertAction(ActionItem{5, t, "k", 1, ""}));
  EXPECT_EQ(readIds(0, 40), range(1, 3));
  ASSERT_TRUE(d->DeleteActionsUpTo(t, 2));
  EXPECT_EQ(readIds(0, 40), std::vector<int>{3});

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d->InsertEvent(EventItem{i, "M", "v" + std::to_string(i), false}));
  std::vector<ZEL::StoredEvent> events;
  ASSERT_TRUE(d->ReadEvents(0, 2, events));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].type, 1);
  EXPECT_EQ(events[1].version, "v1");
  ASSERT_TRUE(d->DeleteEventsUpTo(events[0].id));
  EXPECT_EQ(ids(d->SelectEvents()), (std::vector<int>{static_cast<int>(events[1].id), static_cast<int>(events[1].id) + 1}));
}

TEST_F(Rows, EventsAreStampedWithNowAndConsumedOldestFirst) {
  ZEL::OvDatabase* d = db();
  // The argument is the wanted current time, not an offset: passing Now() + 1000 makes the shift
  // about 1000 seconds.
  d->SetTimeShift(d->Now() + 1000);
  EventItem start{3, "Calc's \"App\"", "1.0'2", true};
  EventItem stop{4, "Calc's \"App\"", "1.0'2", false};
  ASSERT_TRUE(d->InsertEvent(start));
  ASSERT_TRUE(d->InsertEvent(stop));
  ASSERT_TRUE(d->InsertEvent(start));
  int n = -1;
  ASSERT_TRUE(d->CountEvents(n));
  EXPECT_EQ(n, 3);

  auto st = d->SelectEvents();
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->GetInt(1), 3);
  EXPECT_EQ(st->GetText(2), start.name);
  EXPECT_EQ(st->GetText(3), start.version);
  EXPECT_NEAR(std::stoll(st->GetText(4)), d->Now(), 2);
  // Measured against the unshifted clock, which shows that the shift itself reached the row; 998
  // allows for two seconds between insert and read.
  EXPECT_GE(std::stoll(st->GetText(4)), static_cast<long long>(std::time(nullptr)) + 998);
  EXPECT_EQ(st->GetInt(5), 1);
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->GetInt(1), 4);
  EXPECT_EQ(st->GetInt(5), 0);
  st.reset();

  ASSERT_TRUE(d->DeleteEvents(2));
  EXPECT_EQ(ids(d->SelectEvents()), (std::vector<int>{3}));
}

TEST_F(Rows, ApplicationsAreListedInTableOrder) {
  ZEL::OvDatabase* d = db();
  EXPECT_EQ(d->GetAppIds(), "");
  ASSERT_TRUE(d->InsertAppInfo(AppInfo{"b", "Beta", "2.0"}));
  ASSERT_TRUE(d->InsertAppInfo(AppInfo{"a", "Alpha's", "1.0"}));
  EXPECT_FALSE(d->InsertAppInfo(AppInfo{"a", "Again", "9"}));  // app id is unique
  // Order of insertion, not of the alphabet, with a semicolon after the last id too.
  EXPECT_EQ(d->GetAppIds(), "b;a;");

  AppInfo a = d->GetAppInfo("a");
  EXPECT_EQ(a.appId, "a");
  EXPECT_EQ(a.name, "Alpha's");
  EXPECT_EQ(a.version, "1.0");
  // Pasted into the query this text would match every row. As a value it matches none, and the
  // result has all its fields empty.
  AppInfo none = d->GetAppInfo("a' or '1'='1");
  EXPECT_EQ(none.appId + none.name + none.version, "");

  ASSERT_TRUE(d->DeleteAppInfo("b"));
  EXPECT_EQ(d->GetAppIds(), "a;");
  EXPECT_EQ(restart()->GetAppIds(), "a;");  // rows persist across starts
}

TEST_F(Rows, DeviceRecordHoldsOneChecksum) {
  ZEL::OvDatabase* d = db();
  // A failed read must leave the caller's text as it was.
  std::string checksum = "untouched";
  EXPECT_FALSE(d->ReadLocalInfoChecksum(checksum));
  EXPECT_EQ(checksum, "untouched");
  EXPECT_TRUE(d->ClearLocalInfo());  // nothing to clear

  // The record is keyed by the device id, so the id is set before the insert.
  d->SetDeviceId("11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(d->InsertLocalInfo("abc'123"));
  ASSERT_TRUE(d->ReadLocalInfoChecksum(checksum));
  EXPECT_EQ(checksum, "abc'123");
  EXPECT_FALSE(d->InsertLocalInfo("again"));  // one record per device id
  ASSERT_TRUE(d->ClearLocalInfo());
  EXPECT_FALSE(d->ReadLocalInfoChecksum(checksum));
  ASSERT_TRUE(d->InsertLocalInfo("def"));
  ASSERT_TRUE(d->ReadLocalInfoChecksum(checksum));
  EXPECT_EQ(checksum, "def");

  // The record written by this run is no older layout: the next start keeps it.
  d = restart();
  ASSERT_TRUE(d->ReadLocalInfoChecksum(checksum));
  EXPECT_EQ(checksum, "def");
}

TEST_F(Rows, AppStrategyRewriteInATransaction) {
  ZEL::OvDatabase* d = db();
  ASSERT_TRUE(d->InsertAppStrategy(AppStrategyEntry{7, "Old", true}));
  ASSERT_TRUE(d->Begin());
  // Dropping and creating the table inside the transaction replaces the whole list at once: the
  // row of app 7 is gone and only the two new rows count.
  ASSERT_TRUE(d->DropAppStrategyTbl());
  ASSERT_TRUE(d->CreateAppStrategyTbl());
  ASSERT_TRUE(d->InsertAppStrategy(AppStrategyEntry{12, "Calc's", true}));
  ASSERT_TRUE(d->InsertAppStrategy(AppStrategyEntry{-3, "Paint", false}));
  ASSERT_TRUE(d->Commit());
  int n = -1;
  ASSERT_TRUE(d->CountAppStrategies(n));
  EXPECT_EQ(n, 2);
  auto st = d->SelectAppStrategies();
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->GetInt(1), 12);
  EXPECT_EQ(st->GetText(2), "Calc's");
  EXPECT_EQ(st->GetInt(3), 1);
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->GetInt(1), -3);
  EXPECT_EQ(st->GetInt(3), 0);
  EXPECT_FALSE(st->Step());
}

TEST_F(Rows, RollbackUndoesTheTransaction) {
  ZEL::OvDatabase* d = db();
  ASSERT_TRUE(d->Begin());
  ASSERT_TRUE(d->InsertAppStrategy(AppStrategyEntry{1, "A", true}));
  ASSERT_TRUE(d->Rollback());
  int n = -1;
  ASSERT_TRUE(d->CountAppStrategies(n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(d->Commit());  // no transaction is open
}

}  // namespace

namespace {

// A trim says what it deleted, per application, and both counts of deleted rows go on: since the
// database was opened, and in all across restarts.
TEST_F(Rows, TrimsAreSaidPerApplicationAndCounted) {
  ZEL::OvDatabase* d = db();
  std::int64_t since = -1, total = -1;
  ASSERT_TRUE(ZEL::OvDatabase::ReadTrimmed(since, total));
  EXPECT_EQ(since, 0);
  EXPECT_EQ(total, 0);
  ASSERT_TRUE(d->InsertAppInfo({"TQAA", "M", ""}));
  ASSERT_TRUE(d->CreateActionTable("TQAA"));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(d->InsertAction(ActionItem{5, "TQAA", "k", 1, ""}));
  // Events of two applications, the oldest four of A and one of B beyond the bound.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(d->InsertEvent(EventItem{3, i < 4 || i == 5 ? "A" : "B", "1", true}));
  int deleted = -1;
  ASSERT_TRUE(d->TrimActions("TQAA", 5, 3, deleted));
  EXPECT_EQ(deleted, 6);
  EXPECT_TRUE(logHas(4, "Trim: 6 oldest actions of [M ] (TQAA) deleted: its table held 9 rows, above its bound of 5."))
      << log();
  ASSERT_TRUE(d->TrimEvents(5, 2, deleted));
  EXPECT_EQ(deleted, 5);
  EXPECT_TRUE(logHas(4, "Trim: 4 oldest events of [A 1] deleted: EventTbl held 7 rows, above its bound of 5.")) << log();
  EXPECT_TRUE(logHas(4, "Trim: 1 oldest events of [B 1] deleted: EventTbl held 7 rows, above its bound of 5.")) << log();
  // At the bound nothing goes and nothing is said or counted.
  ASSERT_TRUE(d->TrimActions("TQAA", 3, 1, deleted));
  EXPECT_EQ(deleted, 0);
  ASSERT_TRUE(ZEL::OvDatabase::ReadTrimmed(since, total));
  EXPECT_EQ(since, 11);
  EXPECT_EQ(total, 11);
  EXPECT_EQ(regGet(ZEL::OvDatabase::kTrimmedValue), "11");

  d = restart();
  ASSERT_TRUE(ZEL::OvDatabase::ReadTrimmed(since, total));
  EXPECT_EQ(since, 0);
  EXPECT_EQ(total, 11);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d->InsertAction(ActionItem{5, "TQAA", "k", 1, ""}));
  ASSERT_TRUE(d->TrimActions("TQAA", 5, 4, deleted));
  EXPECT_EQ(deleted, 2);
  ASSERT_TRUE(ZEL::OvDatabase::ReadTrimmed(since, total));
  EXPECT_EQ(since, 2);
  EXPECT_EQ(total, 13);
}

// Events of many applications: the lines name the ten with the most rows, one more line the rest.
TEST_F(Rows, AnEventTrimOfManyApplicationsSaysTheRestInOneLine) {
  ZEL::OvDatabase* d = db();
  ASSERT_TRUE(d->Begin());
  for (int app = 0; app < 14; ++app)
    for (int i = 0; i <= app; ++i) ASSERT_TRUE(d->InsertEvent(EventItem{3, "A" + std::to_string(app), "", true}));
  ASSERT_TRUE(d->Commit());
  int deleted = 0;
  ASSERT_TRUE(d->TrimEvents(10, 0, deleted));
  EXPECT_EQ(deleted, 105);
  EXPECT_TRUE(logHas(4, "Trim: 14 oldest events of [A13 ] deleted: EventTbl held 105 rows, above its bound of 10."));
  EXPECT_TRUE(logHas(4, "Trim: 5 oldest events of [A4 ] deleted: EventTbl held 105 rows, above its bound of 10."));
  EXPECT_FALSE(logHasPrefix(4, "Trim: 4 oldest events of [A3 ]"));
  EXPECT_TRUE(logHas(4, "Trim: 10 oldest events of 4 more applications deleted: EventTbl held 105 rows, above its bound of 10."))
      << log();
}

}  // namespace
