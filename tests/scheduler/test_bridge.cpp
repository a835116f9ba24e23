// The scheduler and its message-center bridge: built through the factory in the settings with the
// scheduler's identity, told its owner, started before the timers and stopped before them, handed
// every strategy the scheduler fetches, and freed before the scheduler goes.
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "tests/scheduler/scheduler_fixture.h"
#include "upload/MessageBridge.h"

namespace {

// What reaches a bridge, in order; the documents go on to the scheduler's dispatch, as the real
// bridge's do.
struct BridgeRecord {
  std::mutex lock;
  std::vector<std::string> calls;
  std::vector<std::string> args;
  void add(const std::string& call) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(call);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
};

class RecordingBridge : public ZEL::MessageBridge {
 public:
  explicit RecordingBridge(BridgeRecord& r) : r_(r) {}
  ~RecordingBridge() override { r_.add("destroyed"); }
  void start() override { r_.add("start"); }
  void stop() override { r_.add("stop"); }
  void setScheduler(ZEL::OvScheduler* s) override {
    r_.add(s ? "owner" : "no owner");
    owner_ = s;
  }
  std::int32_t processStrategyMsg(const std::string& doc) override {
    const std::int32_t type = owner_->strategies().processStrategyMsg(doc);
    r_.add("strategy " + std::to_string(type));
    return type;
  }

 private:
  BridgeRecord& r_;
  ZEL::OvScheduler* owner_ = nullptr;
};

class SchedulerBridge : public ovltest::SchedulerTest {};

// Pushes a request for the machine description as soon as it is started, from a thread of its own
// that its stop waits for, as the message center's queue thread is.
class PushingBridge : public ZEL::MessageBridge {
 public:
  explicit PushingBridge(std::atomic<bool>& done) : done_(done) {}
  ~PushingBridge() override { stop(); }
  void start() override {
    thread_ = std::thread([this] {
      owner_->PostSysInfo();
      done_ = true;
    });
  }
  void stop() override {
    if (thread_.joinable()) thread_.join();
  }
  void setScheduler(ZEL::OvScheduler* s) override { owner_ = s; }
  std::int32_t processStrategyMsg(const std::string& doc) override { return owner_->strategies().processStrategyMsg(doc); }

 private:
  std::atomic<bool>& done_;
  ZEL::OvScheduler* owner_ = nullptr;
  std::thread thread_;
};

}  // namespace

// A request pushed before the first strategy fetch has ended waits for it; a stop meanwhile drops it
// unposted, so that the bridge's thread, which the stop waits for, ends without waiting for the
// fetch and the post.
TEST_F(SchedulerBridge, AStopDropsAPushedDescriptionRequestThatWaitsForTheFirstFetch) {
  serve();
  fault(R"({"path": "/v2/server_status", "method": "GET", "count": 1, "delay_ms": 3000})");
  std::atomic<bool> done{false};
  ZEL::SchedulerSettings s = quick();
  s.postSysInfoAtStart = [](ZEL::OvScheduler&) {};
  s.bridgeFactory = [&](const std::string&, const std::string&, const std::string&) {
    return std::make_unique<PushingBridge>(done);
  };
  scheduler = std::make_unique<ZEL::OvScheduler>(std::move(s));  // the real post on request
  scheduler->Start();
  // The first fetch is on its way (and answered only after the delay).
  ASSERT_TRUE(ovltest::waitFor([&] { return db().count("requests") >= 1; })) << log();
  scheduler->Stop();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(db().rows("SELECT method FROM requests WHERE method = 'POST' AND target = '/v2/do'").size(), 0u) << log();
  EXPECT_TRUE(logHas(4, "Post system information failed."));
}

TEST_F(SchedulerBridge, TheBridgeIsBuiltStartedFedAndStoppedByTheScheduler) {
  serve();
  BridgeRecord record;
  ZEL::SchedulerSettings s = quick();
  s.bridgeFactory = [&](const std::string& clientId, const std::string& version, const std::string& userId) {
    record.args = {clientId, version, userId};
    record.add("built");
    return std::make_unique<RecordingBridge>(record);
  };
  ZEL::OvScheduler& sch = make(std::move(s));
  ASSERT_NE(sch.bridge(), nullptr);
  // The device id is not known before the machine probe runs: the bridge is given it empty.
  EXPECT_EQ(record.args, (std::vector<std::string>{"ZEL", sch.installedVersion(), store().GetDeviceId()}));
  EXPECT_EQ(record.snapshot(), (std::vector<std::string>{"built", "owner"}));
  sch.Start();
  // POST, TIME, APP and KEY were fetched, each handed to the bridge and applied.
  const std::vector<std::string> fetched{"built", "owner", "start", "strategy 102", "strategy 103", "strategy 100",
                                         "strategy 101"};
  ASSERT_TRUE(ovltest::waitFor([&] { return record.snapshot().size() >= fetched.size(); })) << log();
  const auto early = record.snapshot();
  EXPECT_EQ(std::vector<std::string>(early.begin(), early.begin() + 7), fetched);
  EXPECT_EQ(ZEL::OvProtocol::holdInstance()->appIdOf("M"), std::optional<std::int32_t>(12));
  ZEL::OvProtocol::releaseInstance();
  sch.Stop();
  EXPECT_EQ(record.snapshot().back(), "stop");
  scheduler.reset();
  const auto calls = record.snapshot();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()), (std::vector<std::string>{"stop", "no owner", "destroyed"}));
}
