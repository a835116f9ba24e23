// The message center's log on a clock of the test's: a kind of line written once a window and
// counted otherwise, the count said when the window is over, further kinds counted together, and
// every line cut and kept on one line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "peers/msgcenter/Log.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class MsgCenterLog : public ::testing::Test {
 protected:
  void SetUp() override { file_ = std::tmpfile(); }
  void TearDown() override { std::fclose(file_); }
  msgcenter::Log make(msgcenter::LogLimits limits = {}) {
    return msgcenter::Log(file_, limits, [this] { return now_; });
  }
  // What the log wrote since the last look.
  std::vector<std::string> written() {
    std::vector<std::string> lines;
    std::fflush(file_);
    std::fseek(file_, static_cast<long>(read_), SEEK_SET);
    char buf[8192];
    while (std::fgets(buf, sizeof buf, file_)) {
      std::string line(buf);
      read_ += line.size();
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }

  std::FILE* file_ = nullptr;
  std::size_t read_ = 0;
  Clock::time_point now_ = Clock::time_point() + 1000h;
};

TEST_F(MsgCenterLog, AKindIsWrittenOnceAWindowAndItsCountWhenTheWindowIsOver) {
  auto log = make();
  struct Step {
    std::chrono::seconds at;  // since the start
    const char* kind;         // empty: a flush
    std::vector<std::string> written;
  };
  const std::vector<Step> steps = {
      {0s, "closed", {"ovl-msgcenter: conn 1 closed"}},
      {1s, "closed", {}},
      {59s, "closed", {}},
      {59s, "refused", {"ovl-msgcenter: conn 4 refused"}},
      // The first window is over: its count, then the line that begins the next one.
      {60s, "closed", {"ovl-msgcenter: closed (2 more like this in the last minute)", "ovl-msgcenter: conn 5 closed"}},
      {61s, "closed", {}},
      // A window of no more lines ends without a word; a flush says the counts of those that are over.
      {120s, "", {"ovl-msgcenter: closed (1 more like this in the last minute)"}},
      {125s, "refused", {"ovl-msgcenter: conn 8 refused"}},
  };
  int conn = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    now_ = Clock::time_point() + 1000h + s.at;
    ++conn;
    if (*s.kind)
      log.say(s.kind, "conn " + std::to_string(conn) + " " + s.kind);
    else
      log.flush();
    EXPECT_EQ(written(), s.written);
  }
  log.say("refused", "conn 9 refused");
  log.flush(true);  // at the end every count is said, whatever is left of its window
  EXPECT_EQ(written(), (std::vector<std::string>{"ovl-msgcenter: refused (1 more like this in the last minute)"}));
}

TEST_F(MsgCenterLog, KindsBeyondTheBoundAreCountedTogether) {
  msgcenter::LogLimits limits;
  limits.maxKinds = 2;
  auto log = make(limits);
  for (int user = 0; user < 10; ++user) log.say("user " + std::to_string(user), "line of user " + std::to_string(user));
  EXPECT_EQ(written(), (std::vector<std::string>{"ovl-msgcenter: line of user 0", "ovl-msgcenter: line of user 1"}));
  now_ += 1min;
  log.flush();
  EXPECT_EQ(written(), (std::vector<std::string>{"ovl-msgcenter: lines of other kinds (8 more like this in the last minute)"}));
}

TEST_F(MsgCenterLog, LinesAreCutAndKeptOnOneLine) {
  msgcenter::LogLimits limits;
  limits.maxLine = 12;
  auto log = make(limits);
  struct Case {
    std::string text, line;
  };
  const std::vector<Case> cases = {
      {"short", "short"},
      {"exactly 12 b", "exactly 12 b"},
      {"a\nfake\rline\x01", "a?fake?line?"},
      {"much longer than twelve", "much longer ..."},
      // Never cut inside a character: "é" is two bytes, at the 11th and 12th.
      {"0123456789\xc3\xa9xyz", "0123456789..."},
      {"01234567890\xc3\xa9xyz", "01234567890..."},
  };
  int kind = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.say(std::to_string(++kind), c.text);
    EXPECT_EQ(written(), (std::vector<std::string>{"ovl-msgcenter: " + c.line}));
  }
}

}  // namespace
