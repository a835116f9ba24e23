// The write-ahead log's checkpoints beside the commits: the committing thread syncs only the log,
// the checkpointer's thread moves the log into the database file and syncs that file, and a log
// that the thread does not keep up with is still bounded.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "store/WalCheckpointer.h"
#include "tests/harness/log_root_test.h"
#include "tests/harness/sync_counter.h"

namespace {

constexpr int kRowBytes = 3000;  // a page of its own for every row

class Checkpoints : public ovltest::LogRootTest {
 protected:
  void SetUp() override {
    LogRootTest::SetUp();
    path_ = root() + "/checkpoints.db";
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_,
                           "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                           "CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_close(db_);
    LogRootTest::TearDown();
  }

  // A commit of `rows` rows, each a page of its own.
  void commit(int rows) {
    ASSERT_EQ(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < rows; ++i)
      ASSERT_EQ(sqlite3_exec(db_, ("INSERT INTO t(data) VALUES(zeroblob(" + std::to_string(kRowBytes) + "))").c_str(),
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Rows of t in a copy of the database file alone, as a backup of it would hold them.
  int rowsInFileAlone() {
    const std::string copy = root() + "/copy.db";
    std::filesystem::remove(copy);
    std::filesystem::copy_file(path_, copy);
    sqlite3* c = nullptr;
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_open_v2(copy.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(c, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(c);
    return n;
  }
  long walBytes() {
    struct stat st{};
    return ::stat((path_ + "-wal").c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
  }
  long pageBytes() {
    sqlite3_stmt* st = nullptr;
    long n = 0;
    if (sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
};

TEST_F(Checkpoints, TheThreadMovesTheLogIntoTheFileAndSyncsItThere) {
  WalCheckpointer checkpointer(db_);
  ASSERT_TRUE(checkpointer.threaded());
  ovltest::syncs::start(path_);
  // Three times the pages at which a checkpoint is due, and well below those at which the writer
  // would checkpoint by itself.
  const int rows = 3 * WalCheckpointer::kDuePages;
  for (int i = 0; i < rows / 10; ++i) commit(10);
  ASSERT_LT(rows * 2, WalCheckpointer::kInlinePages);
  // The last round may still run; the file alone then holds every row.
  int inFile = -1;
  for (int i = 0; i < 1000 && (inFile = rowsInFileAlone()) != rows; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ovltest::syncs::stop();
  EXPECT_EQ(inFile, rows) << "the log was not moved into the database file";
  int fileSyncsHere = 0, fileSyncsThere = 0, logSyncsHere = 0;
  for (const auto& s : ovltest::syncs::taken()) {
    const bool here = s.thread == std::this_thread::get_id();
    if (s.path == path_) ++(here ? fileSyncsHere : fileSyncsThere);
    if (s.path == path_ + "-wal" && here) ++logSyncsHere;
  }
  EXPECT_EQ(fileSyncsHere, 0) << "a commit waited for a checkpoint";
  EXPECT_GE(fileSyncsThere, 1) << "the checkpoints did not sync the database file before the log could start over";
  EXPECT_GE(logSyncsHere, rows / 10) << "a commit went without its own sync";
  EXPECT_EQ(checkpointer.inlineCheckpoints(), 0u);
  EXPECT_GE(checkpointer.rounds(), 1u);
}

TEST_F(Checkpoints, ALogTheThreadCannotKeepUpWithStaysBounded) {
  WalCheckpointer checkpointer(db_);
  // Commits as fast as the disk takes them, for three times the pages at which the writer steps in.
  long most = 0;
  for (int i = 0; i < 3 * WalCheckpointer::kInlinePages / 10; ++i) {
    commit(10);
    most = std::max(most, walBytes());
  }
  // The pages at which the writer steps in and one commit more, each with its frame header.
  const long bound = 32 + (WalCheckpointer::kInlinePages + 20) * (pageBytes() + 24);
  EXPECT_LE(most, bound) << "the log grew past the pages at which the writer checkpoints by itself";
}

TEST_F(Checkpoints, WithoutItsOwnConnectionTheWriterCheckpointsAsBefore) {
  // A file that the thread cannot open: the writer's own connection stays, its file is gone.
  sqlite3_close(db_);
  db_ = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db_, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  std::filesystem::rename(path_, path_ + ".moved");
  std::filesystem::rename(path_ + "-wal", path_ + ".moved-wal");
  WalCheckpointer checkpointer(db_);
  EXPECT_FALSE(checkpointer.threaded());
  std::filesystem::rename(path_ + ".moved", path_);
  std::filesystem::rename(path_ + ".moved-wal", path_ + "-wal");
  for (int i = 0; i < 2 * WalCheckpointer::kDuePages / 10; ++i) commit(10);
  EXPECT_GE(checkpointer.inlineCheckpoints(), 1u);
  EXPECT_GT(rowsInFileAlone(), 0);
}

}  // namespace
