// Every way the service ends writes what it accepted first: a plain local server that goes idle,
// and a stop under the service dispatcher with a large queue that the database refused to take
// until the stop.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/client/OvalithClient.h"
#include "tests/harness/ovltest.h"
#include "tests/harness/sqlite_reader.h"

namespace {

class DrainSystem : public ovltest::RootTest {
 protected:
  std::string log() const { return ovltest::readFile(serviceLog()); }

  // Each client registers "Drain" and sends `each` start events and `each` actions, the actions
  // carrying "client:index"; returns false if any call was not answered S_OK.
  static bool report(int clients, int each) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        ovl::client::ComInit com;
        ovl::client::OvalithClient client;
        LONG h = 0;
        if (FAILED(client.connect()) || client.initService("Drain", "1", &h) != S_OK) {
          ++failures;
          return;
        }
        for (int i = 0; i < each; ++i) {
          if (client.logAppEvent(h, 3) != S_OK) ++failures;
          if (client.logAppAction(h, "Tick", std::to_string(c) + ":" + std::to_string(i)) != S_OK) ++failures;
        }
      });
    for (auto& t : threads) t.join();
    return failures == 0;
  }

  // Every report of report(clients, each) is stored once: the events as "Drain" start events, the
  // actions with their data, each client's in the order it sent them.
  void expectAllStored(int clients, int each) { expectAllStoredIn(traceDb(), clients, each); }
  void expectAllStoredIn(const std::string& file, int clients, int each) {
    ovltest::SqliteReader db(file);
    EXPECT_EQ(db.count("EventTbl"), clients * each);
    EXPECT_EQ(db.scalar("select count(*) from EventTbl where type = 3 and name = 'Drain' and version = '1' and "
                        "metrics = 1"),
              std::to_string(clients * each));
    auto appId = db.scalar("select appId from AppInfoTbl where name = 'Drain'");
    ASSERT_TRUE(appId);
    auto rows = db.rows("select key, count, data from \"" + *appId + "\" order by id");
    ASSERT_EQ(rows.size(), static_cast<size_t>(clients * each));
    std::vector<int> next(clients, 0);
    for (const auto& r : rows) {
      ASSERT_EQ(r[0], "Tick");
      ASSERT_EQ(r[1], "1");
      int c = -1, i = -1;
      ASSERT_EQ(std::sscanf(r[2].c_str(), "%d:%d", &c, &i), 2) << r[2];
      ASSERT_TRUE(c >= 0 && c < clients) << r[2];
      ASSERT_EQ(i, next[c]) << "client " << c << " out of order or doubled";
      ++next[c];
    }
  }
};

}  // namespace

// A plain local server started by activation ends after its last client; what it answered S_OK to
// is in the database by then, and its stop is in the log.
TEST_F(DrainSystem, APlainLocalServerThatGoesIdleLosesNothing) {
  ASSERT_EQ(ovltest::run(ovltest::bin("OVLService"), {"/RegServer"}).status, 0);
  constexpr int kClients = 4, kEach = 2500;
  ASSERT_TRUE(report(kClients, kEach));
  // The last client is gone: the idle time-out ends the server by itself.
  ASSERT_TRUE(ovltest::waitFor([&] { return log().find("Stop OVLService done.") != std::string::npos; },
                               std::chrono::seconds(60)));
  std::string text = log();
  EXPECT_NE(text.find("Stop OVLService\r\n"), std::string::npos);
  EXPECT_NE(text.find("Event Thread exit"), std::string::npos);
  EXPECT_NE(text.find("Action Thread exit"), std::string::npos);
  expectAllStored(kClients, kEach);
}

// 100000 reports wait in the queues (another program holds the database's write lock, so the
// workers keep them); a stop request arrives and the lock goes: the stop writes them all, well
// inside the 120 s that the systemd unit allows a stop.
TEST_F(DrainSystem, AStopWithAHundredThousandQueuedReportsStoresThemAll) {
  ASSERT_EQ(ovltest::run(ovltest::bin("OVLService"), {"/Service"}).status, 0);
  ovltest::Process service(ovltest::bin("OVLService"), {});
  ASSERT_TRUE(ovltest::waitFor([&] { return log().find("Start OVLService done.") != std::string::npos; },
                               std::chrono::seconds(20)));
  // The first registration creates the application's records before the lock is taken.
  ASSERT_TRUE(report(1, 0));
  ovltest::SqliteWriter blocker(traceDb(), std::chrono::seconds(10));
  ASSERT_TRUE(blocker.exec("begin immediate"));

  constexpr int kClients = 4, kEach = 12500;  // 50000 events and 50000 actions
  ASSERT_TRUE(report(kClients, kEach));
  ASSERT_TRUE(ovltest::waitFor([&] { return log().find("rows could not be written (database is locked)") != std::string::npos; },
                               std::chrono::seconds(30)));

  auto stopAsked = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.signal(SIGTERM));
  ASSERT_TRUE(blocker.exec("commit"));
  EXPECT_EQ(service.wait(std::chrono::seconds(120)), 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAsked);
  std::printf("stop with %d queued reports took %lld ms\n", 2 * kClients * kEach, static_cast<long long>(took.count()));
  EXPECT_NE(log().find("Stop OVLService done."), std::string::npos);
  expectAllStored(kClients, kEach);
}

// However the service ends, the database file by itself holds every row: its write-ahead log has
// been checkpointed into it and the connection closed, so that a copy of the file alone (a backup
// that knows nothing of "-wal") is complete.
TEST_F(DrainSystem, AfterTheServiceEndsTheDatabaseFileAloneHoldsEveryRow) {
  struct Case {
    const char* name;
    bool service;  // under the dispatcher and stopped; else a plain local server that goes idle
  };
  for (const Case& c : {Case{"stop", true}, Case{"idle exit", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dataFolder());
    ASSERT_EQ(ovltest::run(ovltest::bin("OVLService"), {c.service ? "/Service" : "/RegServer"}).status, 0);
    std::unique_ptr<ovltest::Process> service;
    if (c.service) {
      service = std::make_unique<ovltest::Process>(ovltest::bin("OVLService"), std::vector<std::string>{});
      ASSERT_TRUE(ovltest::waitFor([&] { return log().find("Start OVLService done.") != std::string::npos; },
                                   std::chrono::seconds(20)));
    }
    ASSERT_TRUE(report(2, 300));
    if (service) {
      ASSERT_TRUE(service->signal(SIGTERM));
      EXPECT_EQ(service->wait(std::chrono::seconds(60)), 0);
    } else {
      ASSERT_TRUE(ovltest::waitFor([&] { return log().find("Stop OVLService done.") != std::string::npos; },
                                   std::chrono::seconds(60)));
      // The process ends just after its last line.
      ovltest::waitFor([&] { return !std::filesystem::exists(traceDb() + "-wal"); });
    }
    EXPECT_FALSE(std::filesystem::exists(traceDb() + "-wal")) << "the log is gone with the last connection";
    const std::string copy = root() + "/copy.db";
    std::filesystem::copy_file(traceDb(), copy, std::filesystem::copy_options::overwrite_existing);
    expectAllStoredIn(copy, 2, 300);
    std::filesystem::remove(copy);
  }
}
