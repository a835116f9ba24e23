// TraceHost: the handle scheme, the seven methods' results and log lines, and stopEngine while calls
// are in progress.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <regex>
#include <set>

#include "servicelog/servicelog.h"
#include "tests/service/service_fixture.h"

using namespace svctest;

// The handle is the counter plus 14573, and the counter then grows by twice the handle's last
// three digits. From 0: handle 14573, counter 1146; handle 15719, counter 1146 + 1438 = 2584;
// handle 17157.
TEST(HandleScheme, DrawsAsTheCounterSays) {
  LONG counter = 0;
  EXPECT_EQ(TraceHost::drawHandle(counter), 14573);
  EXPECT_EQ(counter, 573 * 2);
  LONG second = TraceHost::drawHandle(counter);
  EXPECT_EQ(second, 14573 + 573 * 2);
  EXPECT_EQ(second % 1000, 719);
  EXPECT_EQ(TraceHost::drawHandle(counter), second + 719 * 2);
  // A first handle that is a multiple of 1000 leaves the counter where it is.
  counter = 427;
  EXPECT_EQ(TraceHost::drawHandle(counter), 15000);
  EXPECT_EQ(counter, 427);
  EXPECT_EQ(TraceHost::drawHandle(counter), 15000);
}

class TraceHostTest : public ServiceTest {};

// drawHandle alone can repeat a handle, so initService has to skip those already in use. 50 calls
// per seed run well past the listed first handles, and the set catches a repeat at any point.
TEST_F(TraceHostTest, EveryInitGetsAHandleNotYetHandedOut) {
  struct Case {
    // Seed 99999 gives 99999 + 14573 = 114572, then 572 * 2 more, 115716. Seed 427 gives 15000 and
    // would stay there; after the step to 15001 the scheme moves on by itself, by 2 to 15003 and
    // by 6 to 15009.
    LONG seed;
    std::vector<LONG> first;  // the first handles the scheme gives
  };
  const Case cases[] = {
      {0, {14573, 15719, 17157}},
      {99999, {114572, 115716}},
      // 15000 is a multiple of 1000: the next draws would all be 15000 again; they step past it.
      {427, {15000, 15001, 15003, 15009}},
      {85427, {100000, 100001}},
  };
  for (const Case& c : cases) {
    TraceHost host(recording());
    host.startEngine();
    // The seed is set after startEngine, because starting draws a counter of its own and would
    // overwrite it.
    host.setHandleCounter(c.seed);
    std::set<LONG> seen;
    for (size_t i = 0; i < 50; ++i) {
      B name(u"App"), version(u"1.0");
      LONG h = -1;
      ASSERT_EQ(host.initService(name.s, version.s, &h), S_OK);
      if (i < c.first.size()) {
        EXPECT_EQ(h, c.first[i]) << "seed " << c.seed << " init " << i;
      }
      EXPECT_TRUE(seen.insert(h).second) << "seed " << c.seed << ": handle " << h << " handed out twice";
      EXPECT_TRUE(host.isKnownHandle(h));
    }
    host.stopEngine();
  }
}

TEST_F(TraceHostTest, StartSeedsTheCounterBelowOneHundredThousand) {
  TraceHost host(recording());
  host.startEngine();
  // With the counter in 0 to 99999 the first handle lies between 14573 and 114572.
  EXPECT_GE(host.handleCounter(), 0);
  EXPECT_LT(host.handleCounter(), 100000);
}

TEST_F(TraceHostTest, SameApplicationTwiceGivesTwoHandlesOfOneAppId) {
  TraceHost host(recording());
  host.startEngine();
  B name(u"M"), version(u"");
  LONG a = 0, b = 0;
  ASSERT_EQ(host.initService(name.s, version.s, &a), S_OK);
  ASSERT_EQ(host.initService(name.s, version.s, &b), S_OK);
  EXPECT_NE(a, b);
  EXPECT_EQ(host.logAppEvent(a, 3), S_OK);
  EXPECT_EQ(host.logAppEvent(b, 4), S_OK);
  auto c = calls();
  // The first two calls are the registrations, so the events sit at index 2 and 3. The app id is
  // built from name, "|" and version, here with an empty version, and does not depend on the
  // handle.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[2].op, "logEvent");
  EXPECT_EQ(c[2].appId, "ID:M|");
  EXPECT_EQ(c[2].n, 3);
  EXPECT_EQ(c[3].appId, "ID:M|");
  EXPECT_EQ(c[3].n, 4);
}

TEST_F(TraceHostTest, TextsReachTheEngineAsUtf8) {
  TraceHost host(recording());
  host.startEngine();
  // The three characters of the name become nine UTF-8 bytes. The U+1F600 in the action below is a
  // surrogate pair in UTF-16 and must come out as one four-byte sequence, not as two three-byte
  // ones.
  B name(u"\u8ba1\u7b97\u5668"), version(u"2.\u00e9");
  LONG h = 0;
  ASSERT_EQ(host.initService(name.s, version.s, &h), S_OK);
  B act(u"click \U0001F600"), data(u"x=\u00fc");
  EXPECT_EQ(host.logAppAction(h, act.s, data.s), S_OK);
  // A null text is accepted and reaches the engine as an empty string.
  EXPECT_EQ(host.logAppActionCount(h, nullptr, 7), S_OK);
  EXPECT_EQ(host.logAppAction(h, nullptr, nullptr), S_OK);
  EXPECT_EQ(host.notifyAppHB(h), S_OK);
  auto c = calls();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].a, "\xe8\xae\xa1\xe7\xae\x97\xe5\x99\xa8");
  EXPECT_EQ(c[0].b, "2.\xc3\xa9");
  EXPECT_EQ(c[1].a, "click \xf0\x9f\x98\x80");
  EXPECT_EQ(c[1].b, "x=\xc3\xbc");
  EXPECT_EQ(c[2].op, "logActionCount");
  EXPECT_EQ(c[2].a, "");
  EXPECT_EQ(c[2].n, 7);
  EXPECT_EQ(c[3].a, "");
  EXPECT_EQ(c[3].b, "");
  EXPECT_EQ(c[4].op, "heartbeat");
}

// Each working method reaches the engine with the app id of the handle it was given, not another's.
TEST_F(TraceHostTest, EveryCallCarriesTheAppIdOfItsHandle) {
  TraceHost host(recording());
  host.startEngine();
  B a(u"A"), b(u"B"), v(u"1"), act(u"act"), data(u"data");
  LONG ha = 0, hb = 0;
  ASSERT_EQ(host.initService(a.s, v.s, &ha), S_OK);
  ASSERT_EQ(host.initService(b.s, v.s, &hb), S_OK);
  // The calls recorded so far are the two registrations; the checks below count from here.
  const size_t first = calls().size();
  // The handle registered last goes first, so neither "always the latest app" nor "always the
  // first app" could pass. Calls 0 to 3 belong to B and 4 to 7 to A.
  for (LONG h : {hb, ha}) {
    EXPECT_EQ(host.notifyAppHB(h), S_OK);
    EXPECT_EQ(host.logAppEvent(h, 3), S_OK);
    EXPECT_EQ(host.logAppAction(h, act.s, data.s), S_OK);
    EXPECT_EQ(host.logAppActionCount(h, act.s, 2), S_OK);
  }
  auto c = calls();
  ASSERT_EQ(c.size(), first + 8);
  const std::vector<std::string> ops = {"heartbeat", "logEvent", "logAction", "logActionCount"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(c[first + i].op, ops[i % 4]) << i;
    EXPECT_EQ(c[first + i].appId, i < 4 ? "ID:B|1" : "ID:A|1") << c[first + i].op;
  }
}

TEST_F(TraceHostTest, UnknownHandlesAreAcceptedAndDropped) {
  TraceHost host(recording());
  host.startEngine();
  B s(u"x");
  // A line is written first so that the unchanged log is compared with one that has content.
  writeLog(2, "%s", "before");
  std::string before = log();
  EXPECT_EQ(host.logAppAction(42, s.s, s.s), S_OK);
  EXPECT_EQ(host.logAppActionCount(42, s.s, 1), S_OK);
  EXPECT_EQ(host.notifyAppHB(42), S_OK);
  EXPECT_EQ(log(), before) << "only logAppEvent leaves a line";
  EXPECT_EQ(host.logAppEvent(42, 3), S_OK);
  EXPECT_NE(log().find("Drop Event [3],AppId [42] Not Found."), std::string::npos) << log();
  // Nothing reached the engine, not even the event that left a log line.
  EXPECT_TRUE(calls().empty());
}

// A report the engine refused for want of room is never answered S_OK; one the engine ignores
// (an unknown handle) still is.
TEST_F(TraceHostTest, AReportTheEngineRefusedIsAnsweredRetryLater) {
  TraceHost host(recording());
  host.startEngine();
  B name(u"A"), data(u"d");
  LONG h = 0;
  ASSERT_EQ(host.initService(name.s, name.s, &h), S_OK);
  shared_.refuse = true;
  EXPECT_EQ(host.logAppEvent(h, 3), kReportRefused);
  EXPECT_EQ(host.logAppAction(h, name.s, data.s), kReportRefused);
  EXPECT_EQ(host.logAppActionCount(h, name.s, 2), kReportRefused);
  EXPECT_EQ(kReportRefused, static_cast<HRESULT>(0x8001010Au));
  EXPECT_EQ(host.logAppAction(42, name.s, data.s), S_OK);
  EXPECT_EQ(host.logAppEvent(42, 3), S_OK);
  shared_.refuse = false;
  EXPECT_EQ(host.logAppAction(h, name.s, data.s), S_OK);
}

TEST_F(TraceHostTest, TraceAndFilterDoNothing) {
  TraceHost host(recording());
  host.startEngine();
  B name(u"A"), data(u"payload");
  LONG h = 0;
  ASSERT_EQ(host.initService(name.s, name.s, &h), S_OK);
  for (LONG handle : {h, 42}) {
    EXPECT_EQ(host.logAppTrace(handle, data.s), S_OK);
    // The pointer is no real BSTR and the result is not 0, so the checks show that getAppFilter
    // overwrites both, for a known and an unknown handle alike, without using the old values.
    BSTR out = reinterpret_cast<BSTR>(0x1);
    LONG result = 99;
    EXPECT_EQ(host.getAppFilter(handle, &out, &result), S_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(result, 0);
  }
  EXPECT_EQ(calls().size(), 1u) << "only the registration";
}

TEST_F(TraceHostTest, WithoutTheEngineTheWorkingMethodsGiveSFalse) {
  B s(u"x");
  // The same expectations hold before the first start and after a stop. logAppTrace and
  // getAppFilter still give S_OK because they do not depend on the engine.
  auto check = [&](TraceHost& host, const char* when) {
    LONG h = -7;
    EXPECT_EQ(host.initService(s.s, s.s, &h), S_FALSE) << when;
    EXPECT_EQ(h, -7) << when << ": no handle written";
    EXPECT_EQ(host.logAppEvent(1, 3), S_FALSE) << when;
    EXPECT_EQ(host.logAppAction(1, s.s, s.s), S_FALSE) << when;
    EXPECT_EQ(host.logAppActionCount(1, s.s, 2), S_FALSE) << when;
    EXPECT_EQ(host.notifyAppHB(1), S_FALSE) << when;
    EXPECT_EQ(host.logAppTrace(1, s.s), S_OK) << when;
    BSTR out = nullptr;
    LONG r = 1;
    EXPECT_EQ(host.getAppFilter(1, &out, &r), S_OK) << when;
  };
  TraceHost host(recording());
  check(host, "before start");
  host.startEngine();
  // One handle is registered so that the stop has an entry to clear from the table.
  LONG h = 0;
  ASSERT_EQ(host.initService(s.s, s.s, &h), S_OK);
  host.stopEngine();
  check(host, "after stop");
  EXPECT_FALSE(host.isKnownHandle(h)) << "the table is cleared";
  EXPECT_TRUE(shared_.destroyed);
}

TEST_F(TraceHostTest, StartingARunningEngineAgainChangesNothing) {
  // The factory counts how often an engine is built, which the checks on the host alone could not
  // show.
  int built = 0;
  TraceHost host([&] {
    ++built;
    return std::make_unique<RecordingEngine>(shared_);
  });
  host.startEngine();
  // 0 replaces the seed of the first start, so a second seeding would almost surely show, and the
  // next handle must be 14573.
  host.setHandleCounter(0);
  host.startEngine();
  EXPECT_EQ(built, 1) << "no second engine is built and thrown away";
  EXPECT_FALSE(shared_.destroyed);
  EXPECT_EQ(host.handleCounter(), 0) << "the running counter is not reseeded";
  B name(u"M"), version(u"");
  LONG h = 0;
  ASSERT_EQ(host.initService(name.s, version.s, &h), S_OK);
  EXPECT_EQ(h, 14573);
}

// An application without name and version still registers, under an "App" id of the real engine.
TEST_F(TraceHostTest, NamelessApplicationGetsAHandleAndAnAppId) {
  TraceHost host;
  // This host has no recording factory, so the registrations go to the real engine and the results
  // are read from its tables after stopEngine.
  host.startEngine();
  B empty(u"");
  LONG a = 0, b = 0;
  ASSERT_EQ(host.initService(empty.s, empty.s, &a), S_OK);
  ASSERT_EQ(host.initService(nullptr, nullptr, &b), S_OK);
  EXPECT_NE(a, b);
  EXPECT_TRUE(host.isKnownHandle(a));
  EXPECT_TRUE(host.isKnownHandle(b));
  EXPECT_EQ(host.logAppEvent(a, 3), S_OK);
  host.stopEngine();
  auto apps = rows("select appId, name, version from AppInfoTbl");
  ASSERT_GE(apps.size(), 1u);
  EXPECT_TRUE(std::regex_match(apps[0][0], std::regex("App[0-9]{1,5}"))) << apps[0][0];
  EXPECT_EQ(apps[0][1], "");
  EXPECT_EQ(apps[0][2], "");
  auto events = rows("select type, name from EventTbl");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::vector<std::string>{"3", ""}));
}

TEST_F(TraceHostTest, TheProcessWideHostGoesAwayAtStop) {
  auto host = TraceHost::create(recording());
  ASSERT_TRUE(host);
  EXPECT_EQ(TraceHost::instance(), host);
  host->startEngine();
  EXPECT_TRUE(host->engineRunning());
  host->stopEngine();
  // stopEngine clears the process-wide pointer, but the local one still holds the object, so
  // asking it for engineRunning remains valid.
  EXPECT_EQ(TraceHost::instance(), nullptr);
  EXPECT_FALSE(host->engineRunning());
}

// A process-wide host that is replaced, or still set when the process exits, stops its engine
// without deadlocking on the process-wide lock.
class TraceHostDeathTest : public ServiceTest {};

TEST_F(TraceHostDeathTest, ReplacedAndLeftoverProcessWideHostsStopCleanly) {
  // In this style the child runs the test binary anew up to this statement instead of going on
  // from a bare fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(10);  // a deadlock ends the child with SIGALRM
        TraceHost::create(recording())->startEngine();
        auto second = TraceHost::create(recording());
        if (shared_.destroyed && second) {
          // Reached only if replacing the first host has destroyed its engine; otherwise the child
          // exits with 3 and the test fails.
          second->startEngine();
          // Without this reset the local pointer would still hold the host at exit, since
          // std::exit does not destroy local objects, and static destruction would not stop the
          // engine.
          second.reset();
          std::exit(0);  // static destruction lets go of the second host
        }
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

namespace {
// Calls of every kind from several threads until told to stop; returns the results seen.
struct Hammer {
  // Held by reference, so the host must outlive the threads. join() has to be called before this
  // object goes, because destroying a joinable std::thread ends the process.
  TraceHost& host;
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, sfalse{0}, other{0}, afterStopOk{0};
  // Set by the test once stopEngine has returned; unlike stop, it does not end the threads but
  // marks from when S_OK is an error.
  std::atomic<bool> stopped{false};
  std::vector<std::thread> threads;

  explicit Hammer(TraceHost& h, int n) : host(h) {
    for (int t = 0; t < n; ++t) threads.emplace_back([this, t] { run(t); });
  }
  void run(int t) {
    // Each thread has its own generator with a fixed seed, so the order of its calls is the same
    // in every run and only the interleaving varies.
    std::mt19937 rng(static_cast<unsigned>(t));
    B name(t % 2 ? u"M" : u"Other"), empty(u""), act(u"act"), data(u"data");
    LONG h = 0;
    host.initService(name.s, empty.s, &h);
    while (!stop) {
      // Read before the call, not after: a call that began before the stop may rightly return S_OK
      // even if the stop finishes meanwhile.
      bool wasStopped = stopped;
      HRESULT hr;
      switch (rng() % 6) {
        case 0: hr = host.initService(name.s, empty.s, &h); break;
        case 1: hr = host.logAppEvent(h, static_cast<LONG>(rng() % 3)); break;
        case 2: hr = host.logAppAction(h, act.s, data.s); break;
        case 3: hr = host.logAppActionCount(h, act.s, 3); break;
        case 4: hr = host.notifyAppHB(h); break;
        default: hr = host.logAppEvent(42, 1); break;
      }
      // The conditional picks one of the three atomic counters itself, so the increment is atomic
      // on that counter.
      ++(hr == S_OK ? ok : hr == S_FALSE ? sfalse : other);
      if (wasStopped && hr == S_OK) ++afterStopOk;
    }
  }
  void join() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};
}  // namespace

TEST_F(TraceHostTest, StopWaitsForCallsInsideTheEngine) {
  // The delay keeps calls inside the engine for longer, so that the stop very likely meets some in
  // progress.
  shared_.delay = std::chrono::microseconds(200);
  TraceHost host(recording());
  host.startEngine();
  Hammer h(host, 8);
  ASSERT_TRUE(ovltest::waitFor([&] { return h.ok.load() > 200; }));
  host.stopEngine();
  h.stopped = true;
  // The threads go on calling for a while after the stop, which produces the S_FALSE results
  // expected below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  h.join();
  EXPECT_EQ(shared_.afterDestruction, 0) << "no call was inside the engine when it was destroyed";
  EXPECT_EQ(h.afterStopOk, 0) << "calls after the stop find no engine";
  EXPECT_GT(h.sfalse.load(), 0);
  EXPECT_EQ(h.other, 0);
}

TEST_F(TraceHostTest, StopUnderLoadWithTheRealEngineKeepsEveryAcceptedAction) {
  TraceHost host;  // the engine facade of the service
  host.startEngine();
  B name(u"M"), empty(u""), act(u"act"), data(u"data");
  LONG handle = 0;
  ASSERT_EQ(host.initService(name.s, empty.s, &handle), S_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        HRESULT hr = host.logAppAction(handle, act.s, data.s);
        // Counted only after the call has returned S_OK, so the threads must be joined before the
        // number is final.
        if (hr == S_OK) ++accepted;
        if (hr == S_FALSE) break;
      }
    });
  }
  ASSERT_TRUE(ovltest::waitFor([&] { return accepted.load() > 300; }));
  // The engine is stopped before the stop flag is set, so the threads are still sending actions
  // when it goes down.
  host.stopEngine();
  stop = true;
  for (auto& t : threads) t.join();
  auto r = rows("select count(*) from \"TQAA\"");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::stoi(r[0][0]), accepted.load()) << "what callers were told was accepted is written";
}
