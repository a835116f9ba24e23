#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "tests/store/store_fixture.h"

namespace {

using ovltest::SqliteReader;
using ovltest::SqliteWriter;
using ZEL::ActionItem;
using ZEL::EventItem;
using ZEL::OvDatabase;

class Concurrency : public storetest::StoreTest {};

// Another program writing the file (an operator's sqlite3) holds a write transaction: the service
// waits for it for up to its busy time-out instead of failing the write.
struct BusyCase {
  int busyTimeoutMs;
  bool releaseWhileWaiting;
  bool inserted;
};

class BusyWriter : public Concurrency, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyWriter, AnotherWriterDelaysAWriteInsteadOfFailingIt) {
  const auto& c = GetParam();
  std::filesystem::create_directories(dataFolder());
  OvDatabase d(traceDb(), c.busyTimeoutMs);
  SqliteWriter other(traceDb());
  ASSERT_TRUE(other.exec("begin immediate"));  // holds the write lock

  std::thread release;
  std::atomic<bool> released{false};
  if (c.releaseWhileWaiting)
    release = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      released = true;
      other.exec("commit");
    });
  bool ok = d.InsertEvent(EventItem{3, "App", "1.0", true});
  if (release.joinable()) {
    release.join();
  } else {
    other.exec("commit");
  }
  EXPECT_EQ(ok, c.inserted);
  if (c.inserted) {
    EXPECT_TRUE(released);
  } else {
    EXPECT_EQ(OvDatabase::LastWriteResult(), SQLITE_BUSY);
    EXPECT_TRUE(OvDatabase::IsTransientFailure(OvDatabase::LastWriteResult()));
  }
  int n = -1;
  ASSERT_TRUE(d.CountEvents(n));
  EXPECT_EQ(n, c.inserted ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, BusyWriter,
                         ::testing::Values(BusyCase{0, false, false},
                                           BusyCase{OvDatabase::kBusyTimeoutMs, true, true}),
                         [](const auto& info) { return info.param.inserted ? "WaitedOut" : "NoWait"; });

// The file is kept with write-ahead logging: a reader in the middle of a read transaction never
// delays the service's writes, and sees the rows committed before its transaction began.
TEST_F(Concurrency, AReaderNeverDelaysAWrite) {
  std::filesystem::create_directories(dataFolder());
  OvDatabase d(traceDb(), 0);
  ASSERT_TRUE(d.InsertEvent(EventItem{3, "Before", "1", true}));
  SqliteReader reader(traceDb());
  EXPECT_EQ(reader.scalar("pragma journal_mode"), "wal");
  ASSERT_TRUE(reader.exec("begin"));
  ASSERT_EQ(reader.count("EventTbl"), 1);
  EXPECT_TRUE(d.InsertEvent(EventItem{4, "During", "1", false}));
  EXPECT_EQ(reader.count("EventTbl"), 1);  // its snapshot
  ASSERT_TRUE(reader.exec("commit"));
  EXPECT_EQ(reader.count("EventTbl"), 2);
}

TEST_F(Concurrency, TheServiceConnectionWaitsForAnExclusiveLock) {
  OvDatabase* d = db();
  SqliteWriter other(traceDb());
  ASSERT_TRUE(other.exec("begin exclusive"));
  auto insert = std::async(std::launch::async, [d] { return d->InsertAppInfo(ZEL::AppInfo{"QQ==", "A", "1"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(other.exec("commit"));
  EXPECT_TRUE(insert.get());
  EXPECT_EQ(d->GetAppIds(), "QQ==;");
}

TEST_F(Concurrency, GetInstanceGivesEveryThreadTheSameObject) {
  constexpr int kThreads = 8;
  std::vector<std::future<OvDatabase*>> got;
  for (int i = 0; i < kThreads; ++i)
    got.push_back(std::async(std::launch::async, [] { return OvDatabase::GetInstance(); }));
  OvDatabase* first = got[0].get();
  ASSERT_NE(first, nullptr);
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(got[i].get(), first);
  std::string text = log();
  size_t count = 0;
  for (size_t p = text.find("Start to init Db."); p != std::string::npos; p = text.find("Start to init Db.", p + 1))
    ++count;
  EXPECT_EQ(count, 1u);
}

TEST_F(Concurrency, WritersOnSeveralThreadsLoseNothing) {
  OvDatabase* d = db();
  const std::string app = "Zm9v+YmFy/QUFB";
  ASSERT_TRUE(d->CreateActionTable(app));
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([d, &app, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(d->InsertEvent(EventItem{t % 5, "App", "1", false}));
        EXPECT_TRUE(d->InsertAction(ActionItem{5, app, "k", i, "d"}));
        if (i % 10 == 0) d->AdjustTimeShift(1);
        d->Now();
      }
    });
  // A reader consuming rows at the same time, as the upload pass does.
  threads.emplace_back([d] {
    for (int i = 0; i < 20; ++i) {
      int n = 0;
      d->CountEvents(n);
      auto st = d->SelectEvents();
      while (st->Step()) st->GetText(2);
    }
  });
  for (auto& th : threads) th.join();
  int events = -1, actions = -1;
  ASSERT_TRUE(d->CountEvents(events));
  ASSERT_TRUE(d->CountRows(app, actions));
  EXPECT_EQ(events, kThreads * kEach);
  EXPECT_EQ(actions, kThreads * kEach);
  EXPECT_EQ(d->TimeShift(), kThreads * (kEach / 10));
}

// One thread's transactions, rolled back, while another thread writes rows of its own, alone and
// in transactions: the other thread's rows are neither taken into the rollback nor doubled.
TEST_F(Concurrency, ARolledBackTransactionTakesNoOtherThreadsRows) {
  OvDatabase* d = db();
  const std::string doomed = "RG9vbWVk", kept = "S2VwdA";
  ASSERT_TRUE(d->CreateActionTable(doomed));
  ASSERT_TRUE(d->CreateActionTable(kept));
  constexpr int kRounds = 40, kPerRound = 25;
  std::atomic<bool> inTransaction{false};
  std::thread roller([&] {
    for (int r = 0; r < kRounds; ++r) {
      ASSERT_TRUE(d->Begin());
      inTransaction = true;
      for (int i = 0; i < kPerRound; ++i) EXPECT_TRUE(d->InsertAction(ActionItem{5, doomed, "x", i, "gone"}));
      std::this_thread::yield();
      inTransaction = false;
      ASSERT_TRUE(d->Rollback());
    }
  });
  std::thread writer([&] {
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kPerRound; ++i) {
        int n = r * kPerRound + i;
        if (i % 2 == 0) {
          EXPECT_TRUE(d->InsertAction(ActionItem{5, kept, "k" + std::to_string(n), n, "alone"}));
        } else {
          ASSERT_TRUE(d->Begin());
          EXPECT_TRUE(d->InsertAction(ActionItem{5, kept, "k" + std::to_string(n), n, "own"}));
          ASSERT_TRUE(d->Commit());
        }
      }
    }
  });
  roller.join();
  writer.join();
  SqliteReader reader(traceDb());
  EXPECT_EQ(reader.count(doomed), 0);
  auto rows = reader.rows("select key, count, data from \"" + kept + "\" order by id");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRounds * kPerRound));
  for (int n = 0; n < kRounds * kPerRound; ++n) {
    EXPECT_EQ(rows[n][0], "k" + std::to_string(n));
    EXPECT_EQ(rows[n][1], std::to_string(n));
    EXPECT_EQ(rows[n][2], n % kPerRound % 2 == 0 ? "alone" : "own");
  }
}

// A transaction belongs to the thread that began it: another thread can neither commit nor roll
// it back, and a second Begin on the same thread is refused without harm.
TEST_F(Concurrency, OnlyTheThreadThatBeganATransactionEndsIt) {
  OvDatabase* d = db();
  EXPECT_FALSE(d->Commit());
  EXPECT_FALSE(d->Rollback());
  ASSERT_TRUE(d->Begin());
  EXPECT_FALSE(d->Begin());
  ASSERT_TRUE(d->InsertEvent(EventItem{3, "Mine", "1", true}));
  std::async(std::launch::async, [d] {
    EXPECT_FALSE(d->Commit());
    EXPECT_FALSE(d->Rollback());
  }).get();
  ASSERT_TRUE(d->Commit());
  SqliteReader reader(traceDb());
  EXPECT_EQ(reader.scalar("select name from EventTbl"), "Mine");
  // Free again for any thread.
  std::async(std::launch::async, [d] {
    EXPECT_TRUE(d->Begin());
    EXPECT_TRUE(d->Rollback());
  }).get();
}

using ConcurrencyDeathTest = Concurrency;

TEST_F(ConcurrencyDeathTest, ADatabaseThatCannotBeOpenedEndsTheProcessWithMinusOne) {
  std::filesystem::create_directories(traceDb());  // a folder where the file should be
  // Standard error and the log say why, and which file.
  EXPECT_EXIT(OvDatabase::GetInstance(), ::testing::ExitedWithCode(ovltest::exitStatusOf(-1)),
              "Can't open database: " + traceDb() + ": unable to open database file");
  EXPECT_TRUE(logHas(5, "Can't open database:"));
  EXPECT_TRUE(logHas(5, traceDb() + ": unable to open database file")) << log();
}

}  // namespace
