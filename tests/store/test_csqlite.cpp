/*
 * Checks the statement layer over SQLite against a scratch database file: what preparing, binding,
 * stepping and reading give for good and bad input. The fixture hands each test a connection
 * already open on an empty table t. Failures are expected to come back as false, zero or empty
 * text.
 */
#include <filesystem>

#include "store/CSQLite.h"
#include "tests/store/store_fixture.h"

namespace {

class SqliteLayer : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // SQLite creates a missing file but not a missing folder, so this must come before Open.
    std::filesystem::create_directories(dataFolder());
    ASSERT_TRUE(conn.Open(dataFolder() + "/layer.db"));
    ASSERT_TRUE(conn.Execute("create table t(id INTEGER primary key, n INTEGER, s TEXT)"));
  }
  CSQLite conn;
};

TEST_F(SqliteLayer, FailedPreparationGivesAStatementThatDoesNothing) {
  for (const char* sql : {"selec * from t", "select * from missing_table", "insert into t values(", ""}) {
    SCOPED_TRACE(sql);
    auto st = conn.Prepare(sql);
    // Even a failed Prepare gives an object, so the calls below need no null check.
    ASSERT_NE(st, nullptr);
    EXPECT_FALSE(st->IsValid());
    EXPECT_FALSE(st->Execute());
    EXPECT_FALSE(st->Step());
    EXPECT_EQ(st->GetInt(0), 0);
    EXPECT_EQ(st->GetText(0), "");
    EXPECT_EQ(st->ColumnCount(), 0);
    EXPECT_FALSE(st->Bind(1, 5));
    EXPECT_FALSE(conn.Execute(sql));
  }
}

TEST_F(SqliteLayer, ExecuteOnAQueryWithRowsSucceedsAndRewinds) {
  ASSERT_TRUE(conn.Execute("insert into t(n, s) values(1, 'a')"));
  auto st = conn.Prepare("select n from t");
  // The table holds one row: were the statement left standing on it, the next Step would give
  // false.
  EXPECT_TRUE(st->Execute());
  // The reset leaves the statement ready to be read from the start.
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->GetInt(0), 1);
}

TEST_F(SqliteLayer, NullColumnsReadAsZeroAndEmptyText) {
  ASSERT_TRUE(conn.Execute("insert into t(n, s) values(NULL, NULL)"));
  auto st = conn.Prepare("select n, s from t");
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->ColumnCount(), 2);
  EXPECT_EQ(st->GetInt(0), 0);
  EXPECT_EQ(st->GetText(1), "");
}

TEST_F(SqliteLayer, StepPastTheLastRowKeepsReturningFalse) {
  ASSERT_TRUE(conn.Execute("insert into t(n) values(1)"));
  auto st = conn.Prepare("select n from t");
  EXPECT_TRUE(st->Step());
  // sqlite3_step starts a finished query over when called again, so without a guard in the layer
  // the row would come back here.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(st->Step());
}

TEST_F(SqliteLayer, BoundValuesArriveUnchanged) {
  const std::string tricky = "it's \"quoted\"; drop table t; --\xc3\xa9";
  auto ins = conn.Prepare("insert into t(n, s) values(?, ?)");
  ASSERT_TRUE(ins->Bind(1, -7));
  ASSERT_TRUE(ins->Bind(2, tricky));
  ASSERT_TRUE(ins->Execute());
  auto big = conn.Prepare("insert into t(n, s) values(?, ?)");
  // 1 << 40 is 1099511627776; cut to 32 bits it would be stored as 0.
  ASSERT_TRUE(big->Bind(1, std::int64_t{1} << 40));
  ASSERT_TRUE(big->Bind(2, "plain"));
  ASSERT_TRUE(big->Execute());
  auto st = conn.Prepare("select n, s from t order by id");
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->GetInt(0), -7);
  EXPECT_EQ(st->GetText(1), tricky);
  ASSERT_TRUE(st->Step());
  EXPECT_EQ(st->GetText(0), "1099511627776");
  EXPECT_EQ(st->GetText(1), "plain");
}

TEST_F(SqliteLayer, OpenFailsInAMissingFolder) {
  CSQLite other;
  EXPECT_FALSE(other.Open(root() + "/no/such/folder/x.db"));
  // The path is kept although the open failed.
  EXPECT_EQ(other.Path(), root() + "/no/such/folder/x.db");
  EXPECT_FALSE(other.Execute("create table t(a)"));
}

}  // namespace
