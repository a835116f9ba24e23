// Faults of the machine under the store: statements that fail are said in the log (once per kind
// and interval, with SQLite's message) and reach the callers as false; a file that is not a database
// is set aside and replaced; a database that can only be read or sits on a full disk.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "store/CSQLite.h"
#include "tests/harness/faulty_disk.h"
#include "tests/store/store_fixture.h"

namespace fs = std::filesystem;

namespace {

using ovltest::SqliteReader;
using ovltest::SqliteWriter;
using ZEL::OvDatabase;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class Failures : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(dataFolder());
  }
  // Level-4 entries of the SQLite layer whose message starts with start.
  int sqliteLines(const std::string& start) {
    const std::string l = log();
    int n = 0;
    for (size_t pos = l.find("[4]"); pos != std::string::npos; pos = l.find("[4]", pos + 1)) {
      size_t eol = l.find("\r\n", pos);
      if (eol != std::string::npos && l.compare(eol + 2, start.size(), start) == 0) ++n;
    }
    return n;
  }
  // Every file of the data folder but the log, which stays open in the writer.
  void removeDatabases() {
    ZEL::resetOvDatabaseForTest();
    for (const auto& e : fs::directory_iterator(dataFolder()))
      if (e.path() != serviceLog()) fs::remove(e.path());
  }
  // Files in the data folder whose name starts with the database's and says it was set aside.
  std::vector<std::string> asideFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dataFolder()))
      if (e.path().filename().string().rfind("tavrin_zel.db.damaged-", 0) == 0) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Failures, AFailingStatementIsSaidOncePerKindAndIntervalAndGivesFalse) {
  CSQLite conn(std::chrono::hours(1));
  ASSERT_TRUE(conn.Open(dataFolder() + "/layer.db"));
  ASSERT_TRUE(conn.Execute("create table t(id INTEGER primary key, n INTEGER unique)"));
  ASSERT_TRUE(conn.Execute("insert into t(n) values(1)"));
  ASSERT_TRUE(conn.Execute("pragma query_only=1"));  // every write now fails as on a read-only file
  for (int i = 0; i < 50; ++i) {
    auto st = conn.Prepare("insert into t(n) values(?)");
    ASSERT_TRUE(st->Bind(1, 100 + i));
    EXPECT_FALSE(st->Execute());
    EXPECT_TRUE(st->Failed());
    EXPECT_EQ(st->ErrorCode() & 0xFF, 8);  // SQLITE_READONLY
  }
  EXPECT_EQ(sqliteLines("SQLite step failed: attempt to write a readonly database (8) in [insert into t(n) values(?)]"),
            1)
      << log();
  // Another kind of failure has its own line.
  EXPECT_FALSE(conn.Execute("selec nothing"));
  EXPECT_FALSE(conn.Execute("selec nothing"));
  EXPECT_EQ(sqliteLines("SQLite prepare failed: near \"selec\": syntax error (1) in [selec nothing]"), 1) << log();

  // Results the callers are built to meet are no faults: a refused duplicate, a table not made yet.
  ASSERT_TRUE(conn.Execute("pragma query_only=0"));
  EXPECT_FALSE(conn.Execute("insert into t(n) values(1)"));
  EXPECT_FALSE(conn.Execute("insert into missing(n) values(1)"));
  EXPECT_EQ(sqliteLines("SQLite "), 2) << log();

  // With no interval every failure is said.
  CSQLite eager(std::chrono::seconds(0));
  ASSERT_TRUE(eager.Open(dataFolder() + "/layer.db"));
  ASSERT_TRUE(eager.Execute("pragma query_only=1"));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(eager.Execute("delete from t"));
  EXPECT_EQ(sqliteLines("SQLite step failed: attempt to write a readonly database (8) in [delete from t]"), 3);
}

TEST_F(Failures, AFailedStepIsToldFromTheEndOfTheRows) {
  CSQLite conn;
  ASSERT_TRUE(conn.Open(dataFolder() + "/layer.db"));
  ASSERT_TRUE(conn.Execute("create table t(n INTEGER)"));
  ASSERT_TRUE(conn.Execute("insert into t values(1)"));
  auto all = conn.Prepare("select n from t");
  EXPECT_TRUE(all->Step());
  EXPECT_FALSE(all->Step());
  EXPECT_FALSE(all->Failed());

  SqliteWriter other(dataFolder() + "/layer.db");
  ASSERT_TRUE(other.exec("begin exclusive"));
  ASSERT_TRUE(conn.SetBusyTimeout(0));
  auto locked = conn.Prepare("select n from t");
  EXPECT_FALSE(locked->Step());
  EXPECT_TRUE(locked->Failed());
  EXPECT_EQ(locked->ErrorCode() & 0xFF, 5);  // SQLITE_BUSY
  EXPECT_EQ(sqliteLines("SQLite step failed: database is locked (5) in [select n from t]"), 1) << log();
  ASSERT_TRUE(other.exec("rollback"));
}

TEST_F(Failures, TheEngineOwnWaysOfMeetingFailureWriteNoErrorLine) {
  OvDatabase* d = db();
  ZEL::AppInfo info{"TQAA", "M", ""};
  EXPECT_TRUE(d->InsertAppInfo(info));
  EXPECT_FALSE(d->InsertAppInfo(info));
  ZEL::ActionItem item;
  item.appId = "TQAA";
  EXPECT_FALSE(d->InsertAction(item));  // no table yet: the worker creates it and inserts again
  EXPECT_TRUE(d->CreateActionTable("TQAA"));
  EXPECT_TRUE(d->InsertAction(item));
  EXPECT_EQ(log().find("[4]"), std::string::npos) << log();
}

// A file that is not a database, in its several forms, is kept under a new name and a new database
// takes its place; a sound database stays where it is.
TEST_F(Failures, AFileThatIsNotADatabaseIsSetAsideAndANewOneMade) {
  // A real database to take a header and pages from.
  std::string sound;
  {
    const std::string seed = root() + "/seed.db";
    SqliteWriter w(seed);
    ASSERT_TRUE(w.exec("create table big(n INTEGER, s TEXT)"));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(w.exec("insert into big values(" + std::to_string(i) + ", hex(randomblob(200)))"));
  }
  sound = ovltest::readFile(root() + "/seed.db");
  ASSERT_GT(sound.size(), 4096u * 4);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"random bytes", randomBytes(8192, 1)},
      {"a valid header and random bytes", sound.substr(0, 100) + randomBytes(8092, 2)},
      {"a sound first page and damaged later pages",
       sound.substr(0, 4096) + randomBytes(sound.size() - 4096, 3)},
      {"text", "these are not the tables you are looking for\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    removeDatabases();
    ovltest::writeFile(traceDb(), c.bytes);
    OvDatabase* d = restart();
    auto aside = asideFiles();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ovltest::readFile(aside[0]), c.bytes) << "kept unchanged";
    EXPECT_TRUE(logHasPrefix(4, "The database " + traceDb() + " is not a database or is damaged (")) << log();
    EXPECT_TRUE(logContains(": kept as " + aside[0] + ", a new one is made.")) << log();
    // The new database works.
    for (const char* t : {"LocalInfoTbl", "EventTbl", "AppInfoTbl", "AppStrategyTbl"}) EXPECT_TRUE(d->TableExists(t)) << t;
    ZEL::EventItem ev;
    ev.type = 3;
    ev.name = "M";
    EXPECT_TRUE(d->InsertEvent(ev));
    EXPECT_EQ(SqliteReader(traceDb()).scalar("select name from EventTbl where type=3"), "M");
  }

  // A sound database is left where it is, its rows kept.
  removeDatabases();
  restart();
  ZEL::EventItem ev;
  ev.name = "kept";
  ASSERT_TRUE(db()->InsertEvent(ev));
  OvDatabase* d = restart();
  EXPECT_TRUE(asideFiles().empty());
  int n = 0;
  ASSERT_TRUE(d->CountEvents(n));
  EXPECT_EQ(n, 1);
}

TEST_F(Failures, ADatabaseThatCanOnlyBeReadSaysSoAndEveryWriteFails) {
  db();
  ZEL::EventItem ev;
  ev.name = "before";
  ASSERT_TRUE(db()->InsertEvent(ev));
  ZEL::resetOvDatabaseForTest();
  ovltest::ReadOnlyBind ro(traceDb());
  if (!ro.mounted()) GTEST_SKIP() << "needs root and a system that allows mounts";
  OvDatabase* d = OvDatabase::GetInstance();
  EXPECT_TRUE(logHas(4, "The database " + traceDb() + " can only be read: every write to it will fail.")) << log();
  ev.name = "after";
  EXPECT_FALSE(d->InsertEvent(ev));
  EXPECT_FALSE(d->InsertEvent(ev));
  // One kind of failure, said once, whichever statement met it first.
  EXPECT_EQ(sqliteLines("SQLite step failed: attempt to write a readonly database (8) in ["), 1) << log();
  int n = 0;
  EXPECT_TRUE(d->CountEvents(n));
  EXPECT_EQ(n, 1) << "what was there is still read";
}

// Writes into a database on a disk that fills up: the failures are said (not once per row) and
// answered false; once there is room again writing goes on, and every write answered true is there.
TEST_F(Failures, AFullDiskIsSaidAndEveryWriteAnsweredTrueIsKept) {
  const std::string folder = root() + "/small";
  ovltest::SmallDisk disk(folder, 2 * 1024 * 1024);
  std::unique_ptr<ovltest::FileSizeLimit> limit;
  if (!disk.mounted()) limit = std::make_unique<ovltest::FileSizeLimit>(1024 * 1024);
  // On the small disk a ballast file holds room that is given back later: room for the
  // write-ahead log's checkpoints as well as the rows written after.
  const std::string ballast = folder + "/ballast";
  if (disk.mounted()) ovltest::writeFile(ballast, std::string(1024 * 1024, 'b'));

  auto d = std::make_unique<OvDatabase>(folder + "/full.db");
  ASSERT_TRUE(d->CreateActionTable("TQAA"));
  std::set<std::string> accepted;
  int failed = 0;
  auto insert = [&](int i) {
    ZEL::ActionItem item;
    item.appId = "TQAA";
    item.key = "k" + std::to_string(i);
    item.data = std::to_string(i) + ":" + std::string(1000, 'x');
    if (d->InsertAction(item))
      accepted.insert(item.key);
    else
      ++failed;
  };
  int i = 0;
  for (; i < 5000 && failed == 0; ++i) insert(i);
  ASSERT_GT(failed, 0) << "the disk never filled";
  ASSERT_GT(accepted.size(), 10u);
  for (int k = 0; k < 40; ++k) insert(i++);
  EXPECT_EQ(failed, 41) << "a full disk takes no row";
  int lines = sqliteLines("SQLite ");
  EXPECT_GE(lines, 1) << log();
  EXPECT_LE(lines, 4) << "said per kind of failure, not per row: " << log();
  EXPECT_TRUE(logContains("in [insert into \"TQAA\"")) << log();

  // Room again.
  if (disk.mounted())
    fs::remove(ballast);
  else
    limit->lift();
  // The write-ahead log may need a checkpoint or two to find its footing; then every write goes in.
  for (int k = 0; k < 20; ++k) insert(i++);
  const int failedBefore = failed;
  for (int k = 0; k < 10; ++k) insert(i++);
  EXPECT_EQ(failed, failedBefore) << log();
  std::set<std::string> stored;
  for (const auto& row : SqliteReader(folder + "/full.db").rows("select key, data from \"TQAA\"")) {
    stored.insert(row[0]);
    EXPECT_EQ(row[1], row[0].substr(1) + ":" + std::string(1000, 'x'));
  }
  EXPECT_EQ(stored, accepted);
  d.reset();
}

}  // namespace
