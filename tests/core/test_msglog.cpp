// The message-center log: its file name, entry form and size, its folder and fall-backs.
#include <sys/stat.h>
#include <unistd.h>

#include "core/msglog.h"
#include "platform/core/knownfolders.h"
#include "tests/core/core_fixture.h"

using namespace BXNClient;

TEST_F(CoreTest, LogFileNamesTable) {
  struct Case {
    const char* id;
    const char* name;
  };
  // Slashes and backslashes become underscores while dots stay, so "../../etc/x" turns into the
  // harmless part ".._.._etc_x" of one file name. An empty id gives "unknown".
  for (const Case& c : {Case{"", "bxn_unknown_log.txt"}, Case{"demo", "bxn_demo_log.txt"},
                        Case{"../../etc/x", "bxn_.._.._etc_x_log.txt"}, Case{"a\\b", "bxn_a_b_log.txt"}}) {
    EXPECT_EQ(msgLogFileName(c.id), c.name);
  }
  setMsgLogName("../up");
  writeMsgLog(2, "%s", "here");
  EXPECT_NE(logText("../up").find("here"), std::string::npos);
  // Nothing may land where the ".." of the name would have led.
  EXPECT_FALSE(ovl::platform::pathExists(root() + "/ProgramData/Tavrin/BXN/up_log.txt"));
}

TEST_F(CoreTest, EntriesAreTwoLinesAndCutTo2047Characters) {
  setMsgLogName("demo");
  // Level 1 is below what the log records; levels 2 and 3 are written.
  writeMsgLog(1, "%s", "dropped");
  writeMsgLog(3, "value %d", 42);
  writeMsgLog(2, "%s", std::string(3000, 'm').c_str());
  const std::string text = logText("demo");
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  // Searching backwards from position 0 can only match there, so this checks that the text begins
  // with the entry of level 3.
  ASSERT_EQ(text.rfind("[3]", 0), 0u);
  const auto firstEnd = text.find("\r\n");
  EXPECT_EQ(text.substr(firstEnd + 2, 10), "value 42\r\n");
  const auto second = text.find("[2]");
  ASSERT_NE(second, std::string::npos);
  // The cut entry is the last one, so everything from its header on belongs to it.
  std::string entry = text.substr(second);
  ASSERT_GE(entry.size(), 4u);
  entry.erase(entry.size() - 2);                 // the line end after the entry
  entry.erase(entry.find("\r\n"), 1);            // the header's CR written for its line break
  // The limit covers the header, its line break counted as one character, and the text together.
  // With 3000 characters of text the whole is cut to 2047, so fewer than 2047 of them remain.
  EXPECT_EQ(entry.size(), 2047u);
  struct stat st{};
  ASSERT_EQ(::stat((logDir() + "/bxn_demo_log.txt").c_str(), &st), 0);
  // Only the owner may read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CoreTest, SizeRuleAndTheOpenFileIsNeverDeleted) {
  ovl::platform::makeDirs(logDir(), 0755);
  struct Case {
    long size;
    bool survives;
  };
  // The limit is 512 KiB, 524288 bytes. A file of exactly that size is already deleted, one byte
  // less is kept.
  for (const Case& c : {Case{524287, true}, Case{524288, false}}) {
    SCOPED_TRACE(c.size);
    // Gives up the log of the row before, so that the file written next is not one this process
    // has open.
    resetMsgLogForTest();
    ovltest::writeFile(logDir() + "/bxn_big_log.txt", std::string(c.size, 'x'));
    setMsgLogName("big");
    checkMsgLogSize();
    EXPECT_EQ(ovl::platform::pathExists(logDir() + "/bxn_big_log.txt"), c.survives);
  }
  resetMsgLogForTest();
  setMsgLogName("open");
  // The write opens the file. It is then filled to 600000 bytes, which is over the limit and would
  // cost a closed file its life.
  writeMsgLog(2, "%s", "first");
  ovltest::writeFile(logDir() + "/bxn_open_log.txt", std::string(600000, 'x'));
  checkMsgLogSize();
  EXPECT_TRUE(ovl::platform::pathExists(logDir() + "/bxn_open_log.txt")) << "kept while this process has it open";
}

TEST_F(CoreTest, FolderFallsBackToAppDataAndNeverToTheRoot) {
  // A common folder that others may write is not used, at the first start and at every later one.
  ovl::platform::makeDirs(logDir(), 0755);
  ::chmod(logDir().c_str(), 0777);
  // The second round shows that the choice of folder holds for a later start, when the fallback
  // folder already exists.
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
  EXPECT_FALSE(ovl::platform::pathExists("/bxn_lost_log.txt"));
  ::setenv("APPDATA", (root() + "/home/AppData").c_str(), 1);
  // There is no reset before this write, so the folder is looked for again after a failure and
  // logging recovers within the same run.
  writeMsgLog(4, "%s", "found again");
  EXPECT_NE(ovltest::readFile(root() + "/home/AppData/Tavrin/BXN/2.0/bxn_lost_log.txt").find("found again"),
            std::string::npos);
}
