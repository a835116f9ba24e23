// The values the service runs its engine with: what a facade built as the service builds it uses.
#include "engine/MsgQueue.h"
#include "engine/OvDataFilter.h"
#include "tests/engine/engine_fixture.h"

namespace {

using namespace std::chrono_literals;

class RunningValues : public enginetest::EngineTest {};

TEST_F(RunningValues, HeartbeatsEveryThirtySecondsThreeMissedPassesAndTenSecondQueueWaits) {
  ZEL::OvDataFilter facade;  // as the service builds it
  EXPECT_EQ(facade.heartbeatPeriod(), 30s);
  EXPECT_EQ(ZEL::OvDataFilter::kMaxMissedPasses, 3);
  ASSERT_NE(facade.msgQueue(), nullptr);
  EXPECT_EQ(facade.msgQueue()->waitPeriod(), 10s);
  EXPECT_EQ(ZEL::OvDataFilter::kMaxActionData, 2048u);
}

}  // namespace
