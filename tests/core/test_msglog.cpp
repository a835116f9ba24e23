// The message-center log: its file name, entry form and size, its folder and fall-backs.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "core/msglog.h"
#include "platform/core/knownfolders.h"
#include "tests/core/core_fixture.h"

using namespace BXNClient;

// Both kinds of separator become an underscore and dots stay, so "../../etc/x" gives ".._.._etc_x"
// between prefix and suffix, one plain file name. An empty id is named "unknown".
TEST_F(CoreTest, LogFileNamesTable) {
  struct Case {
    const char* id;
    const char* name;
  };
  for (const Case& c : {Case{"", "bxn_unknown_log.txt"}, Case{"demo", "bxn_demo_log.txt"},
                        Case{"../../etc/x", "bxn_.._.._etc_x_log.txt"}, Case{"a\\b", "bxn_a_b_log.txt"}}) {
    EXPECT_EQ(msgLogFileName(c.id), c.name);
  }
  setMsgLogName("../up");
  writeMsgLog(2, "%s", "here");
  EXPECT_NE(logText("../up").find("here"), std::string::npos);
  EXPECT_FALSE(ovl::platform::pathExists(root() + "/ProgramData/Tavrin/BXN/up_log.txt"));
}

TEST_F(CoreTest, EntriesAreTwoLinesAndCutTo2047Characters) {
  setMsgLogName("demo");
  writeMsgLog(1, "%s", "dropped");
  writeMsgLog(3, "value %d", 42);
  writeMsgLog(2, "%s", std::string(3000, 'm').c_str());
  const std::string text = logText("demo");
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this proves that the
  // level 3 entry comes first and nothing stands before it.
  ASSERT_EQ(text.rfind("[3]", 0), 0u);
  const auto firstEnd = text.find("\r\n");
  EXPECT_EQ(text.substr(firstEnd + 2, 10), "value 42\r\n");
  const auto second = text.find("[2]");
  ASSERT_NE(second, std::string::npos);
  // The long entry is the last, so this takes the rest of the file: 2050 bytes. Taking off the
  // closing CR LF and the header's CR leaves 2047, so the limit covers header, line break and
  // message together.
  std::string entry = text.substr(second);
  ASSERT_GE(entry.size(), 4u);
  entry.erase(entry.size() - 2);                 // the line end after the entry
  entry.erase(entry.find("\r\n"), 1);            // the header's CR written for its line break
  EXPECT_EQ(entry.size(), 2047u);
  struct stat st{};
  ASSERT_EQ(::stat((logDir() + "/bxn_demo_log.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CoreTest, SizeRuleAndTheOpenFileIsNeverDeleted) {
  ovl::platform::makeDirs(logDir(), 0755);
  struct Case {
    long size;
    bool survives;
  };
  // 524288 is 512 * 1024: a file of exactly that size is deleted, one a byte smaller stays.
  for (const Case& c : {Case{524287, true}, Case{524288, false}}) {
    SCOPED_TRACE(c.size);
    resetMsgLogForTest();
    ovltest::writeFile(logDir() + "/bxn_big_log.txt", std::string(c.size, 'x'));
    setMsgLogName("big");
    checkMsgLogSize();
    EXPECT_EQ(ovl::platform::pathExists(logDir() + "/bxn_big_log.txt"), c.survives);
  }
  resetMsgLogForTest();
  setMsgLogName("open");
  writeMsgLog(2, "%s", "first");
  // 600000 bytes is over the bound that deleted the file above. The entry written before made the
  // log open this one, and that alone saves it.
  ovltest::writeFile(logDir() + "/bxn_open_log.txt", std::string(600000, 'x'));
  checkMsgLogSize();
  EXPECT_TRUE(ovl::platform::pathExists(logDir() + "/bxn_open_log.txt")) << "kept while this process has it open";
}

TEST_F(CoreTest, FolderFallsBackToAppDataAndNeverToTheRoot) {
  // A common folder that others may write is not used, at the first start and at every later one.
  ovl::platform::makeDirs(logDir(), 0755);
  ::chmod(logDir().c_str(), 0777);
  for (int start = 0; start < 2; ++start) {
    resetMsgLogForTest();
    setMsgLogName("fb");
    writeMsgLog(2, "start %d", start);
    EXPECT_EQ(getMsgLogDir(), root() + "/home/AppData/Tavrin/BXN/2.0");
  }
  EXPECT_NE(ovltest::readFile(root() + "/home/AppData/Tavrin/BXN/2.0/bxn_fb_log.txt").find("start 1"), std::string::npos);
  EXPECT_FALSE(ovl::platform::pathExists(logDir() + "/bxn_fb_log.txt"));

  // Without APPDATA or TEMP there is no folder: entries are dropped, none lands in the root.
  resetMsgLogForTest();
  ::unsetenv("APPDATA");
  ::unsetenv("TEMP");
  setMsgLogName("lost");
  writeMsgLog(4, "%s", "nowhere");
  EXPECT_EQ(getMsgLogDir(), "");
  // With an empty folder, joining folder, slash and file name would give this path in the root.
  EXPECT_FALSE(ovl::platform::pathExists("/bxn_lost_log.txt"));
  ::setenv("APPDATA", (root() + "/home/AppData").c_str(), 1);
  // No reset comes before this write, so a failed search for a folder must not be remembered: the
  // next entry looks again and finds APPDATA.
  writeMsgLog(4, "%s", "found again");
  EXPECT_NE(ovltest::readFile(root() + "/home/AppData/Tavrin/BXN/2.0/bxn_lost_log.txt").find("found again"),
            std::string::npos);
}

namespace {
// Moves only when a test adds to it, so a minute passes without waiting.
std::atomic<std::int64_t> g_nowMs{0};
std::int64_t fakeNow() { return g_nowMs.load(); }

// The lines of a log text; entries of one-line messages are (header, message) pairs.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  // Text after the last CR LF is left out: "a\r\nb" gives only "a".
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    out.push_back(text.substr(at, end - at));
  return out;
}
std::vector<std::string> messagesOf(const std::string& text) {
  std::vector<std::string> out;
  const auto lines = linesOf(text);
  // Headers stand at even positions. A message with a line break of its own would shift every pair
  // after it.
  for (size_t i = 1; i < lines.size(); i += 2) out.push_back(lines[i]);
  return out;
}
}  // namespace

// The same rule as the service log's: a site's first 100 lines of a minute, then the count once.
TEST_F(CoreTest, ASiteWritesAHundredLinesAMinuteThenSaysHowManyMore) {
  ovl::platform::LineLimits limits;
  limits.nowMs = fakeNow;
  setMsgLogLimitsForTest(limits);
  setMsgLogName("demo");
  // One lambda makes all 131 calls, so they come from one place with one format and share one
  // allowance.
  auto socketLine = [](int i) { writeMsgLog(4, "socket %d closed by the peer", i); };
  for (int i = 0; i < 130; ++i) socketLine(i);
  writeMsgLog(2, "%s", "another site");
  g_nowMs += 60000;
  socketLine(130);
  const auto m = messagesOf(logText("demo"));
  ASSERT_EQ(m.size(), 103u);
  EXPECT_EQ(m[99], "socket 99 closed by the peer");
  EXPECT_EQ(m[100], "another site");
  EXPECT_EQ(m[101], "(30 more like this in the last minute)");
  EXPECT_EQ(m[102], "socket 130 closed by the peer");
  EXPECT_EQ(linesOf(logText("demo"))[2 * 101].substr(0, 3), "[4]") << "at the lines' level";
}

TEST_F(CoreTest, TheFileIsTurnedOverToAnOlderGenerationBeforeItPasses512KiB) {
  ovl::platform::LineLimits limits;
  // All entries come from one site, so the allowance is raised out of reach; otherwise lines would
  // be held back before the file filled up.
  limits.allowance = 1u << 30;
  setMsgLogLimitsForTest(limits);
  setMsgLogName("big");
  const std::string path = logDir() + "/bxn_big_log.txt";
  const std::string filler(2000, 'b');
  int i = 0;
  // Each entry takes over 2000 bytes, so some 260 fill the file; 600 only ends the loop if no
  // turnover happens.
  for (; i < 600 && !ovl::platform::pathExists(path + ".1"); ++i) {
    writeMsgLog(2, "%04d %s", i, filler.c_str());
    ASSERT_LE(std::filesystem::file_size(path), 0x7FFFFu);
  }
  ASSERT_TRUE(ovl::platform::pathExists(path + ".1"));
  EXPECT_LE(std::filesystem::file_size(path + ".1"), 0x7FFFFu);
  const auto older = messagesOf(ovltest::readFile(path + ".1"));
  const auto current = messagesOf(ovltest::readFile(path));
  ASSERT_EQ(current.size(), 1u);
  // The loop adds one to i after the write that turned the file over, so that entry has number i -
  // 1 and is alone in the new file.
  EXPECT_EQ(std::stoi(current[0].substr(0, 4)), i - 1);
  // No entry is lost in the turnover: if i ends at 250, the older file holds 0 to 248 and the
  // current one 249.
  EXPECT_EQ(older.size() + 1, static_cast<size_t>(i));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
