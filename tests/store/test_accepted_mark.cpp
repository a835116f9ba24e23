// The mark of accepted uploads: its record read back, torn ones refused, and what a start does with
// the mark the last run left.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/AcceptedMark.h"
#include "tests/harness/sqlite_reader.h"
#include "tests/store/store_fixture.h"

namespace {

using ZEL::AcceptedMark;

struct RecordCase {
  const char* name;
  std::string text;
  bool mark;        // a mark comes back
  bool unreadable;  // said not whole
};

TEST(AcceptedMarkRecord, WholeRecordsReadBackAndNoTornOneIsTaken) {
  const std::string whole = AcceptedMark::record("TTEuMAAA", 1234);
  std::string flipped = whole;
  flipped[flipped.find("1234")] = '7';  // the id changed, the sum not
  std::string padded = whole;
  padded.resize(AcceptedMark::kRecordSize, ' ');
  const RecordCase cases[] = {
      {"whole", whole, true, false},
      {"padded as written", padded, true, false},
      {"empty file", "", false, false},
      {"cleared", std::string(AcceptedMark::kRecordSize, ' '), false, false},
      {"cut in its write", whole.substr(0, whole.size() / 2), false, true},
      {"no line end", whole.substr(0, whole.size() - 1), false, true},
      {"id changed", flipped, false, true},
      {"zero id", AcceptedMark::record("T", 0), false, true},
      {"negative id", AcceptedMark::record("T", -5), false, true},
      {"no table", AcceptedMark::record("", 5), false, true},
      {"other text", "hello world\n", false, true},
  };
  for (const RecordCase& c : cases) {
    bool unreadable = false;
    const auto m = AcceptedMark::parse(c.text, unreadable);
    EXPECT_EQ(m.has_value(), c.mark) << c.name;
    EXPECT_EQ(unreadable, c.unreadable) << c.name;
    if (m) {
      EXPECT_EQ(m->table, "TTEuMAAA") << c.name;
      EXPECT_EQ(m->lastId, 1234) << c.name;
    }
  }
}

class AcceptedMarkFile : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::filesystem::create_directories(dataFolder());
  }
  std::string markFile() const { return traceDb() + "-accepted"; }
  std::string fileText() const {
    std::ifstream in(markFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string app() {
    const std::string id = "TTEuMAAA";
    db()->InsertAppInfo({id, "M", "1.0"});
    EXPECT_TRUE(db()->CreateActionTable(id));
    EXPECT_TRUE(db()->Begin());
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(db()->InsertAction({5, id, "key", 1, "row:" + std::to_string(i)}));
    EXPECT_TRUE(db()->Commit());
    return id;
  }
  int rows(const std::string& table) { return ovltest::SqliteReader(traceDb()).count(table); }
};

TEST_F(AcceptedMarkFile, AStartDeletesWhatTheLastRunMarkedAsAcceptedOnceAndSaysHowMany) {
  const std::string id = app();
  const std::string table = db()->ActionTableName(id);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db()->InsertEvent({1, "M", "v:" + std::to_string(i), false}));
  // A crash after the 60th row was accepted: nothing deleted yet.
  ASSERT_TRUE(db()->MarkActionsAccepted(table, 60));
  EXPECT_EQ(fileText().size(), AcceptedMark::kRecordSize);
  restart();
  EXPECT_EQ(rows(table), 40);
  EXPECT_EQ(ovltest::SqliteReader(traceDb()).scalar("SELECT min(data) FROM \"" + table + "\" WHERE id = 61"), "row:60");
  EXPECT_EQ(logCount(3, "60 rows of " + table + " that the server accepted before the last end were deleted."), 1)
      << log();
  // Cleared once applied: the next start deletes nothing.
  bool unreadable = true;
  EXPECT_FALSE(AcceptedMark::parse(fileText(), unreadable).has_value());
  EXPECT_FALSE(unreadable);
  restart();
  EXPECT_EQ(rows(table), 40);

  // The events' table likewise.
  ASSERT_TRUE(db()->MarkEventsAccepted(2));
  restart();
  EXPECT_EQ(rows("EventTbl"), 1);
  EXPECT_EQ(logCount(3, "2 rows of EventTbl that the server accepted before the last end were deleted."), 1) << log();
}

TEST_F(AcceptedMarkFile, ATornMarkOrOneOfAGoneTableDeletesNothing) {
  const std::string id = app();
  const std::string table = db()->ActionTableName(id);
  ZEL::resetOvDatabaseForTest();
  {
    std::ofstream out(markFile(), std::ios::binary | std::ios::trunc);
    out << AcceptedMark::record(table, 60).substr(0, 20);
  }
  restart();
  EXPECT_EQ(rows(table), 100);
  EXPECT_TRUE(logHasPrefix(4, "The file " + traceDb() + "-accepted is not whole and is ignored")) << log();

  ASSERT_TRUE(db()->MarkActionsAccepted("NoSuchTable", 60));
  restart();
  EXPECT_EQ(rows(table), 100);
  EXPECT_FALSE(logContains("that the server accepted before the last end")) << log();
}

// The start's delete cannot be made while another program holds the database's write lock: the
// mark stays, no pass may post, and once the lock is gone the rows go and the passes may again.
TEST_F(AcceptedMarkFile, AMarkThatCannotBeAppliedAtStartHoldsThePassesUntilItIs) {
  const std::string id = app();
  const std::string table = db()->ActionTableName(id);
  ASSERT_TRUE(db()->MarkActionsAccepted(table, 60));
  ZEL::resetOvDatabaseForTest();
  {
    ovltest::SqliteWriter lock(traceDb(), std::chrono::milliseconds(0));
    ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
    restart();  // waits out its busy time once
    ASSERT_TRUE(db()->SetBusyTimeout(50));
    EXPECT_FALSE(db()->SettleAcceptedMark());
    EXPECT_EQ(logCount(4, "60 rows of " + table + " that the server accepted before the last end could not be deleted: "
                              "database is locked."),
              2)
        << log();
    EXPECT_TRUE(lock.exec("ROLLBACK"));
  }
  EXPECT_TRUE(db()->SettleAcceptedMark());
  EXPECT_EQ(rows(table), 40);
  EXPECT_TRUE(db()->SettleAcceptedMark());
}

}  // namespace
