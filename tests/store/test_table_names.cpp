// App ids name action tables, and SQLite matches table names without regard to case: an id that
// would meet a fixed table, a name SQLite keeps, or another id's table gets a name of its own.
#include <string>
#include <vector>

#include "tests/store/store_fixture.h"

namespace {

using ZEL::ActionItem;
using ZEL::EventItem;

class TableNames : public storetest::StoreTest {};

TEST_F(TableNames, AnIdGetsAPlainOrAMarkedNameAsTheTablesAroundItRequire) {
  auto* d = db();
  struct Case {
    const char* id;
    const char* table;
  };
  const std::vector<Case> cases = {
      {"TQAA", "TQAA"},                        // nothing in its way
      {"Zm9v+YmFy/QUFB", "Zm9v+YmFy/QUFB"},
      {"eVEnTTBl", "eVEnTTBl#67"},             // EventTbl without regard to case
      {"EventTbl", "EventTbl#12"},             // the very name of a fixed table
      {"appinfotbl", "appinfotbl#000"},
      {"APPFILTERTBL", "APPFILTERTBL#fff"},    // a table of older files only
      {"localinfotbl", "localinfotbl#000"},
      {"SQLITE_seq", "#SQLITE_seq#f30"},       // SQLite's own names, which it refuses to create
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d->ActionTableName(c.id), c.table) << c.id;
    ASSERT_TRUE(d->CreateActionTable(c.id)) << c.id;
    EXPECT_EQ(d->ActionTableName(c.id), c.table) << c.id << " once its table exists";
  }
  // Two ids that differ only in case: the first keeps the plain name, the second gets its own.
  ASSERT_TRUE(d->CreateActionTable("QUJD"));
  EXPECT_EQ(d->ActionTableName("qujd"), "qujd#0");
  ASSERT_TRUE(d->CreateActionTable("qujd"));
  ovltest::SqliteReader r(traceDb());
  EXPECT_TRUE(r.tableExists("QUJD"));
  EXPECT_EQ(r.scalar("select count(*) from sqlite_master where name = 'qujd#0'"), "1");
  EXPECT_EQ(d->ActionTableName("QUJD"), "QUJD");
}

TEST_F(TableNames, IdsThatDifferOnlyInCaseKeepTheirRowsApart) {
  auto* d = db();
  ASSERT_TRUE(d->CreateActionTable("QUJD"));
  ASSERT_TRUE(d->CreateActionTable("qujd"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d->InsertAction(ActionItem{5, "QUJD", "upper", i, ""}));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(d->InsertAction(ActionItem{5, "qujd", "lower", i, ""}));
  ASSERT_TRUE(d->DeleteActions("qujd", 10));
  ovltest::SqliteReader r(traceDb());
  EXPECT_EQ(r.rows("select key, count from \"QUJD\" order by id"),
            (std::vector<ovltest::SqliteReader::Row>{{"upper", "0"}, {"upper", "1"}, {"upper", "2"}}));
  EXPECT_EQ(r.count("qujd#0"), 0);
  // The mapping is the same after a restart, so the rows are found where they were written.
  auto* again = restart();
  EXPECT_EQ(again->ActionTableName("qujd"), "qujd#0");
  EXPECT_EQ(again->ActionTableName("QUJD"), "QUJD");
}

// The id of the application "yQ'M0" version "e": its actions never reach EventTbl, its deletes never
// delete events, and EventTbl's existence is not mistaken for its table.
TEST_F(TableNames, AnIdThatSpellsEventTblLeavesTheEventsAlone) {
  auto* d = db();
  ASSERT_TRUE(d->InsertEvent(EventItem{3, "Other", "1", true}));
  EXPECT_FALSE(d->ActionTableExists("eVEnTTBl"));
  EXPECT_FALSE(d->InsertAction(ActionItem{5, "eVEnTTBl", "k", 1, "d"}));  // no table yet
  ASSERT_TRUE(d->CreateActionTable("eVEnTTBl"));
  ASSERT_TRUE(d->InsertAction(ActionItem{5, "eVEnTTBl", "k", 1, "d"}));
  ASSERT_TRUE(d->DeleteActions("eVEnTTBl", 5));
  int events = -1;
  ASSERT_TRUE(d->CountEvents(events));
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(d->TableExists("eventtbl")) << "TableExists compares as SQLite does";
}

}  // namespace
