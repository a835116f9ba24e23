// The repeat limit on its own, with more call sites than it keeps slots for: the sites that find no
// slot of their own share one allowance, and every line is either written or counted and said.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/linelimit.h"

using ovl::platform::LineLimiter;
using ovl::platform::LineLimits;
using ovl::platform::LogSite;

TEST(LineLimiter, MoreSitesThanSlotsStayBoundedAndNothingGoesUnsaid) {
  struct Case {
    int sites;
    int linesEach;
    std::uint64_t leastWritten, mostWritten;
  } cases[] = {
      {10, 150, 1000, 1000},
      // As many sites as slots: some find theirs taken and share the last one.
      {256, 150, 100 * 100, 257 * 100},
      // Every slot taken, and one more allowance shared by all the others.
      {2000, 150, 257 * 100, 257 * 100},
  };
  static const char kFile[] = "somewhere.cpp";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sites);
    LineLimits limits;
    limits.allowance = 100;
    LineLimiter limiter(limits);
    std::uint64_t written = 0, said = 0;
    int summaries = 0;
    auto say = [&](int level, const char* text) {
      EXPECT_EQ(level, 3);
      const std::string t = text;
      const std::string tail = " more like this in the last minute)";
      ASSERT_EQ(t.front(), '(');
      ASSERT_EQ(t.substr(t.size() - tail.size()), tail);
      said += std::stoull(t.substr(1));
      ++summaries;
    };
    const std::int64_t start = 5000;
    for (int round = 0; round < c.linesEach; ++round)
      for (int site = 0; site < c.sites; ++site)
        if (limiter.admit(LogSite{kFile, site}, 3, start)) ++written;
    const std::uint64_t total = static_cast<std::uint64_t>(c.sites) * c.linesEach;
    // Each site with a slot of its own writes its allowance; the rest share one more.
    EXPECT_GE(written, c.leastWritten);
    EXPECT_LE(written, c.mostWritten);
    limiter.sayDue(start + 59999, say);
    EXPECT_EQ(summaries, 0) << "the minute is not over";
    limiter.sayDue(start + 60000, say);
    EXPECT_EQ(written + said, total);
    // Said once: nothing is left for the exit.
    limiter.sayPending(say);
    EXPECT_EQ(written + said, total);
  }
}

// Kinds of line, each with a window of its own: past the bound new kinds share one (whose first
// lines are written or not, as told), and a kind whose window is over is forgotten, counted or
// not, so that it takes no room from the kinds that come after.
TEST(KindLimiter, KindsPastTheBoundShareOneAndEndedKindsMakeRoom) {
  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  auto counts = [](const std::vector<ovl::platform::KindLimiter::Count>& v) {
    Counts out;
    for (const auto& c : v) out.emplace_back(c.kind, c.count);
    return out;
  };
  for (unsigned othersAllowance : {0u, 1u}) {
    SCOPED_TRACE(othersAllowance);
    ovl::platform::KindLimits limits;
    limits.maxKinds = 2;
    limits.othersKind = "others";
    limits.othersAllowance = othersAllowance;
    ovl::platform::KindLimiter limiter(limits);
    const std::int64_t t0 = 1000;
    std::uint64_t written = 0;
    for (int i = 0; i < 10; ++i)
      for (const char* kind : {"a", "b", "c", "d", "e"}) written += limiter.admit(kind, t0 + i);
    EXPECT_EQ(written, 2 + othersAllowance);
    EXPECT_EQ(counts(limiter.takeDue(t0 + 59999)), Counts{}) << "the minute is not over";
    EXPECT_EQ(counts(limiter.takeDue(t0 + 60000)), (Counts{{"a", 9}, {"b", 9}, {"others", 30 - othersAllowance}}));
    EXPECT_EQ(counts(limiter.takeDue(t0 + 60000)), Counts{}) << "said once";

    // Two kinds that write once each and are never counted still end with their minute.
    const std::int64_t t1 = t0 + 60000;
    EXPECT_TRUE(limiter.admit("c", t1));
    EXPECT_TRUE(limiter.admit("d", t1 + 10));
    EXPECT_EQ(counts(limiter.takeDue(t1 + 60010)), Counts{});
    EXPECT_TRUE(limiter.admit("e", t1 + 60010));
    EXPECT_TRUE(limiter.admit("f", t1 + 60010));
    EXPECT_FALSE(limiter.admit("e", t1 + 60020));
    // At the end every count is said, its minute over or not, and nothing twice.
    EXPECT_EQ(counts(limiter.takeAll()), (Counts{{"e", 1}}));
    EXPECT_EQ(counts(limiter.takeAll()), Counts{});
    EXPECT_TRUE(limiter.admit("e", t1 + 60030)) << "the window ended with the count";
  }
}
