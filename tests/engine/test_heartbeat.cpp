// The heartbeat monitor, with a short period: an application that falls silent becomes a stop
// event on the fourth pass after its last heartbeat; one that keeps beating stays.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/OvDataFilter.h"
#include "tests/engine/engine_fixture.h"

namespace {

using enginetest::EngineTest;
using ZEL::HeartbeatState;
using ZEL::OvDataFilter;
using namespace std::chrono_literals;

class HeartbeatTest : public EngineTest {};

TEST_F(HeartbeatTest, SilentApplicationIsStoppedOnTheFourthPassAfterItsLastHeartbeat) {
  auto f = std::make_unique<OvDataFilter>(100ms);
  std::string id = f->registerApp("Pulse", "1");
  f->logEvent(id, 3);
  // The heartbeat falls between pass `before` and pass `after`; whatever the timing, the entry
  // must exist up to three passes after it and be gone from the fourth on.
  std::uint64_t before = f->monitorPasses();
  f->heartbeat(id);
  std::uint64_t after = f->monitorPasses();
  bool sawLastChance = false;
  ASSERT_TRUE(ovltest::waitFor(
      [&] {
        HeartbeatState s;
        std::uint64_t passes = 0;
        if (f->heartbeatState(id, s, &passes)) {
          EXPECT_LE(passes, after + 3) << "still there " << passes - after << " passes after the heartbeat";
          if (s.missed == 2) sawLastChance = true;
          EXPECT_LT(s.missed, 3);
          return false;
        }
        EXPECT_GE(passes, before + 4) << "gone after only " << passes - before << " passes";
        return true;
      },
      20s));
  EXPECT_FALSE(f->isRegistered(id));
  f.reset();
  EXPECT_TRUE(logHas(2, "Pulse Stoped."));
  auto rows = raw().rows("select type from EventTbl order by id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "4");
  // Not a timing requirement: the state with two missed passes lasts a whole period.
  if (!sawLastChance) GTEST_LOG_(INFO) << "the poll never caught the entry with two missed passes";
}

TEST_F(HeartbeatTest, RegularHeartbeatsKeepTheApplication) {
  auto f = std::make_unique<OvDataFilter>(100ms);
  std::string id = f->registerApp("Pulse", "1");
  f->heartbeat(id);
  std::uint64_t start = f->monitorPasses();
  while (f->monitorPasses() < start + 8) {
    f->heartbeat(id);
    HeartbeatState s;
    ASSERT_TRUE(f->heartbeatState(id, s));
    ASSERT_LE(s.missed, 1);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(f->isRegistered(id));
  f.reset();
  EXPECT_FALSE(logHas(2, "Pulse Stoped."));
  EXPECT_EQ(raw().count("EventTbl"), 0);
}

TEST_F(HeartbeatTest, HeartbeatWithoutRegistrationEndsAsNotFound) {
  auto f = std::make_unique<OvDataFilter>(50ms);
  f->heartbeat("ghost");
  HeartbeatState s;
  ASSERT_TRUE(f->heartbeatState("ghost", s));
  ASSERT_TRUE(ovltest::waitFor([&] { return !f->heartbeatState("ghost", s); }));
  f.reset();
  EXPECT_TRUE(logHas(2, "AppId [ghost] Not Found for event [4]."));
  EXPECT_EQ(raw().count("EventTbl"), 0);
}

// The stop request wakes the monitor in its wait instead of letting it sleep out the period.
TEST_F(HeartbeatTest, DestructionDoesNotWaitOutThePeriod) {
  auto f = std::make_unique<OvDataFilter>(600s);
  ASSERT_TRUE(ovltest::waitFor([&] { return f->monitorPasses() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  f.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_TRUE(logHas(2, "HB Stoped."));
}

}  // namespace
