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

// Another program reading the file (an operator's sqlite3, a backup) holds a read transaction.
struct BusyCase {
  int busyTimeoutMs;
  bool releaseWhileWaiting;
  bool inserted;
};

class BusyReader : public Concurrency, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusyReader, AReaderDelaysAWriteInsteadOfFailingIt) {
  const auto& c = GetParam();
  std::filesystem::create_directories(dataFolder());
  OvDatabase d(traceDb(), c.busyTimeoutMs);
  SqliteReader reader(traceDb());
  ASSERT_TRUE(reader.exec("begin"));
  ASSERT_TRUE(reader.scalar("select count(*) from EventTbl"));  // holds the shared lock

  std::thread release;
  std::atomic<bool> released{false};
  if (c.releaseWhileWaiting)
    release = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      released = true;
      reader.exec("commit");
    });
  bool ok = d.InsertEvent(EventItem{3, "App", "1.0", true});
  if (release.joinable()) {
    release.join();
  } else {
    reader.exec("commit");
  }
  EXPECT_EQ(ok, c.inserted);
  if (c.inserted) {
    EXPECT_TRUE(released);
  }
  int n = -1;
  ASSERT_TRUE(d.CountEvents(n));
  EXPECT_EQ(n, c.inserted ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, BusyReader,
                         ::testing::Values(BusyCase{0, false, false},
                                           BusyCase{OvDatabase::kBusyTimeoutMs, true, true}));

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

using ConcurrencyDeathTest = Concurrency;

TEST_F(ConcurrencyDeathTest, ADatabaseThatCannotBeOpenedEndsTheProcessWithMinusOne) {
  std::filesystem::create_directories(traceDb());  // a folder where the file should be
  // Standard error and the log say why, and which file.
  EXPECT_EXIT(OvDatabase::GetInstance(), ::testing::ExitedWithCode(255),
              "Can't open database: " + traceDb() + ": unable to open database file");
  EXPECT_TRUE(logHas(5, "Can't open database:"));
  EXPECT_TRUE(logHas(5, traceDb() + ": unable to open database file")) << log();
}

}  // namespace
