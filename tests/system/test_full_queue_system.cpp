// Reports that come faster than the database takes them, into the real service with small queues:
// a full queue holds the reporters back. Every report answered S_OK (or sent over the loopback
// port) is stored; a trace call that found no room in time is answered with a failure, and then
// nothing of it is stored.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/comerror.h"
#include "service/client/OvalithClient.h"
#include "tests/harness/loopback_client.h"
#include "tests/harness/ovltest.h"
#include "tests/harness/registry_values.h"
#include "tests/harness/sqlite_reader.h"

namespace {

using ovltest::bin;
using ovltest::waitFor;

std::string base64(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : in) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

class FullQueueSystem : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    if (!std::filesystem::exists(bin("ovl_quick_service"))) GTEST_SKIP() << "ovl_quick_service not built";
    auto r = ovltest::run(bin("ovl_quick_service"), {"/Service"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->stop(std::chrono::seconds(60)), 0) << log();
    }
    service_.reset();
    RootTest::TearDown();
  }
  // The service with worker queues of `rows` rows, trace calls waiting waitMs for room, and a
  // loopback queue of `messages`; its timers' exit budget far beyond the case.
  void start(int rows, int waitMs, int messages) {
    service_ = std::make_unique<ovltest::Process>(
        bin("ovl_quick_service"), std::vector<std::string>{},
        std::map<std::string, std::string>{{"OVL_TEST_EXIT_BUDGET", "100000"},
                                           {"OVL_TEST_QUEUE_ROWS", std::to_string(rows)},
                                           {"OVL_TEST_FULL_WAIT_MS", std::to_string(waitMs)},
                                           {"OVL_TEST_MESSAGE_QUEUE", std::to_string(messages)}});
    ASSERT_TRUE(waitFor([&] { return log().find("Start OVLService done.") != std::string::npos; },
                        std::chrono::seconds(20)))
        << log();
  }
  std::string log() const { return ovltest::readFile(serviceLog()); }
  int port() {
    return static_cast<int>(
        ovltest::regDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", "port").value_or(0));
  }
  // Another program's write lock on the database for the given time: the workers stall (they wait
  // for the lock, at most the service's 5 s busy time-out) and the queues fill.
  std::thread blockDatabase(std::chrono::milliseconds hold) {
    auto writer = std::make_shared<ovltest::SqliteWriter>(traceDb(), std::chrono::seconds(10));
    EXPECT_TRUE(writer->exec("begin immediate"));
    return std::thread([writer, hold] {
      std::this_thread::sleep_for(hold);
      EXPECT_TRUE(writer->exec("commit"));
    });
  }
  // Stored data of the application's actions, each once, in the order each client sent them.
  std::set<std::string> storedActions(const std::string& app) {
    ovltest::SqliteReader db(traceDb());
    auto appId = db.scalar("select appId from AppInfoTbl where name = ?1", app);
    EXPECT_TRUE(appId) << app;
    if (!appId) return {};
    std::set<std::string> stored;
    std::map<std::string, int> last;
    for (const auto& r : db.rows("select data from \"" + *appId + "\" order by id")) {
      EXPECT_TRUE(stored.insert(r[0]).second) << r[0] << " stored twice";
      const auto colon = r[0].find(':');
      const int i = std::stoi(r[0].substr(colon + 1));
      auto [it, fresh] = last.try_emplace(r[0].substr(0, colon), i);
      EXPECT_TRUE(fresh || it->second < i) << r[0] << " out of order";
      it->second = i;
    }
    return stored;
  }

  std::unique_ptr<ovltest::Process> service_;
};

struct ComCase {
  const char* name;
  int waitMs;        // a call's wait for room
  int blockMs;       // how long the database takes no writes
  bool refusals;     // some calls find no room in time
};
void PrintTo(const ComCase& c, std::ostream* os) { *os << c.name; }

class FullQueueCom : public FullQueueSystem, public ::testing::WithParamInterface<ComCase> {};

// Clients that report faster than a stalled database takes the rows: each call that found the
// queue full waited for room. Answered S_OK and stored are the same reports; a refusal is the
// documented failure and leaves nothing behind.
TEST_P(FullQueueCom, EveryReportAnsweredSOkIsStoredAndNoOther) {
  const ComCase& c = GetParam();
  constexpr int kClients = 6, kEach = 1500;
  start(200, c.waitMs, 10000);
  std::atomic<int> ready{0};
  std::vector<std::set<std::string>> answered(kClients);
  std::vector<std::map<HRESULT, int>> failures(kClients);
  std::thread blocker;
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k)
    clients.emplace_back([&, k] {
      ovl::client::ComInit com;
      ovl::client::OvalithClient client;
      LONG h = 0;
      ASSERT_TRUE(SUCCEEDED(client.connect()));
      ASSERT_EQ(client.initService("Full", "1", &h), S_OK);
      ++ready;
      while (ready.load() <= kClients) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        const std::string data = std::to_string(k) + ":" + std::to_string(i);
        HRESULT hr = client.logAppAction(h, "Tick", data);
        if (hr == S_OK)
          answered[k].insert(data);
        else
          ++failures[k][hr];
      }
    });
  ASSERT_TRUE(waitFor([&] { return ready.load() == kClients; }));
  blocker = blockDatabase(std::chrono::milliseconds(c.blockMs));
  ++ready;  // the clients go once the database is held
  for (auto& t : clients) t.join();
  blocker.join();
  ASSERT_EQ(service_->stop(std::chrono::seconds(60)), 0) << log();
  service_.reset();

  std::set<std::string> all;
  std::map<HRESULT, int> refused;
  for (int k = 0; k < kClients; ++k) {
    all.insert(answered[k].begin(), answered[k].end());
    for (auto [hr, n] : failures[k]) refused[hr] += n;
  }
  EXPECT_EQ(storedActions("Full"), all) << "stored and answered S_OK differ";
  EXPECT_NE(log().find("Action queue full ("), std::string::npos) << "the queue never filled";
  EXPECT_NE(log().find("); reports wait for room."), std::string::npos) << log();
  if (c.refusals) {
    EXPECT_GT(refused[RPC_E_SERVERCALL_RETRYLATER], 0) << "no call waited out its time";
    EXPECT_EQ(refused.size(), 1u) << "only the documented refusal";
  } else {
    EXPECT_TRUE(refused.empty()) << refused.size() << " kinds of failure, first "
                                 << (refused.empty() ? 0 : refused.begin()->first);
    EXPECT_EQ(all.size(), static_cast<size_t>(kClients * kEach));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FullQueueCom,
                         ::testing::Values(ComCase{"RoomComesInTime", 8000, 1500, false},
                                           ComCase{"NoRoomInTime", 300, 3000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Loopback clients send faster than a stalled database takes the rows, longer than a trace call
// would wait: the message queue's worker waits for room instead of dropping, its own queue fills,
// the log server reads no more and TCP holds the senders back. Every message sent is stored.
TEST_F(FullQueueSystem, LoopbackSendersAreHeldBackAndLoseNothing) {
  constexpr int kClients = 4, kEach = 3000;
  start(200, 300, 500);
  const int p = port();
  ASSERT_GT(p, 0);
  std::vector<std::unique_ptr<ovltest::LoopbackClient>> conns;
  for (int k = 0; k < kClients; ++k) {
    conns.push_back(std::make_unique<ovltest::LoopbackClient>(p));
    ASSERT_TRUE(conns.back()->connected());
  }
  ASSERT_TRUE(conns[0]->send(R"({"msg_type":10,"appid":"","log_type":3,"appname":"Tcp","appversion":""})"));
  ASSERT_NE(conns[0]->receiveUntil("}").find("VGNw"), std::string::npos);
  auto blocker = blockDatabase(std::chrono::milliseconds(3000));
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int k = 0; k < kClients; ++k)
    senders.emplace_back([&, k] {
      std::string batch;
      for (int i = 0; i < kEach; ++i) {
        batch += R"({"msg_type":14,"appid":"VGNw","log_type":0,"actname":")" + base64("Tick") +
                 R"(","actdata":")" + base64(std::to_string(k) + ":" + std::to_string(i)) + R"("})";
        if (batch.size() > 8000) {
          ASSERT_TRUE(conns[k]->send(batch));
          batch.clear();
        }
      }
      ASSERT_TRUE(conns[k]->send(batch));
      ++sent;
    });
  for (auto& t : senders) t.join();
  blocker.join();
  EXPECT_TRUE(waitFor([&] { return log().find("Loopback reports wait: the engine's queue is full") != std::string::npos; }))
      << "the message queue never waited: " << log();
  // Everything sent has been read once the queue takes no more waiting: a stop now writes it all.
  ASSERT_TRUE(waitFor([&] { return ovltest::SqliteReader(traceDb()).count("VGNw") == kClients * kEach; },
                      std::chrono::seconds(60)));
  conns.clear();
  ASSERT_EQ(service_->stop(std::chrono::seconds(60)), 0) << log();
  service_.reset();
  const auto stored = storedActions("Tcp");
  EXPECT_EQ(stored.size(), static_cast<size_t>(kClients * kEach));
}

}  // namespace
