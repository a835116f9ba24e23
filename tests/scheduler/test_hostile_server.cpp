// The scheduler against statistics servers that misbehave on purpose: one that never answers
// while the scheduler stops, and one that sends the uploads somewhere else.
#include "tests/scheduler/scheduler_fixture.h"
#include "tests/upload/hostile_http.h"

using ovltest::HostileHttp;
using ovltest::SchedulerTest;

namespace {

class HostileServerScheduler : public SchedulerTest {};

}  // namespace

// The stop ends the strategy fetch the server holds up instead of waiting out its time limit.
TEST_F(HostileServerScheduler, AStopEndsARequestTheServerHoldsUp) {
  HostileHttp hang([](HostileHttp::Conn& conn) { conn.waitForClose(); });
  ZEL::SchedulerSettings s = quick();
  s.server = ZEL::ServerSetting{hang.url(), 0};
  s.http.transfer = std::chrono::seconds(60);
  make(s).Start();
  ASSERT_TRUE(ovltest::waitFor([&] { return hang.requestCount() == 1; })) << log();
  scheduler->Stop();
  EXPECT_TRUE(logHas(2, "HTTP request stopped.")) << log();
  EXPECT_TRUE(logHas(2, "Start to get POST strategy failed.")) << log();
  EXPECT_FALSE(logHasPrefix(4, "CURL ERROR:")) << log();
  // The server's side sees the close a poll round later.
  EXPECT_TRUE(ovltest::waitFor([&] { return hang.closedByClient() == 1; }));
  EXPECT_EQ(hang.requestCount(), 1u);
}

// A redirect of every upload to another server: nothing reaches it, and every row stays stored.
TEST_F(HostileServerScheduler, ARedirectToAnotherServerLeavesEveryRowStored) {
  HostileHttp other([](HostileHttp::Conn& conn) { conn.reply(200, "taken"); });
  HostileHttp server([&](HostileHttp::Conn& conn) {
    conn.reply(307, "", "Location: " + other.url() + "/v2/do\r\n");
  });
  ZEL::SchedulerSettings s = quick();
  s.server = ZEL::ServerSetting{server.url(), 0};
  auto& sch = make(s);
  addEvents(3);
  const std::string app = addApp("M", "TTEuMAAA");
  addActions(app, 10);
  sch.UploadAll();
  EXPECT_EQ(other.requestCount(), 0u);
  EXPECT_EQ(server.requestCount(), 2u);  // the first event's post, the first batch's post
  int events = 0, actions = 0;
  ASSERT_TRUE(store().CountEvents(events));
  ASSERT_TRUE(store().CountActions(app, actions));
  EXPECT_EQ(events, 3);
  EXPECT_EQ(actions, 10);
  EXPECT_EQ(logCount(4, "HTTP redirect 307 to [" + other.url() + "/v2/do] refused: not the statistics server."), 2)
      << log();
}
