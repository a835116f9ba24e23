#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "servicelog/servicelog.h"
#include "servicelog/servicelog_test.h"
#include "tests/harness/log_root_test.h"

namespace fs = std::filesystem;

namespace {

// Group 1 is the level, a single digit. The header has a fixed length of 26 characters: 3 for the
// level, 3 for the weekday, a space, 8 for the time, a space and 10 for the date.
constexpr const char* kHeader =
    R"(\[(\d)\](Mon|Tue|Wed|Thu|Fri|Sat|Sun) \d\d:\d\d:\d\d \d{4}-\d\d-\d\d)";

// The entries of a log file as (header line, message line) pairs; every line must end in CR LF.
std::vector<std::pair<std::string, std::string>> entries(const std::string& text) {
  // A last line without CR LF is reported and left out, and so is a header without a message. The
  // checks are EXPECT because ASSERT can't be used in a function that returns a value.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "line without CR LF at " << start;
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  EXPECT_EQ(lines.size() % 2, 0u);
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i + 1 < lines.size(); i += 2) out.emplace_back(lines[i], lines[i + 1]);
  return out;
}

class ServiceLog : public ovltest::LogRootTest {};

TEST_F(ServiceLog, LevelOneWritesNothingAndCreatesNothing) {
  // The level has to be tested before the folder is resolved, since resolving creates the folder.
  writeLog(1, "HB: %d", 7);
  EXPECT_FALSE(fs::exists(serviceLog()));
  EXPECT_FALSE(fs::exists(dataFolder()));  // not even the folder is resolved
}

TEST_F(ServiceLog, ResolvesTheCommonFolderCreatingItsLevels) {
  EXPECT_EQ(getDataFolder(), dataFolder());
  EXPECT_TRUE(fs::is_directory(dataFolder()));
  // Held for the process: a later call does not look again.
  fs::remove_all(root() + "/ProgramData");
  EXPECT_EQ(getDataFolder(), dataFolder());
}

TEST_F(ServiceLog, EntriesHaveHeaderAndMessageLinesWithCrLf) {
  // CR and LF become \r and \n, while other control characters, tab included, become \x and two
  // hex digits; bytes of UTF-8 text stay. The literal with the bell is split because the d and e
  // of "del" would otherwise be read as part of the hex escape.
  struct Case {
    int level;
    const char* message;
    const char* expected;  // message line(s) as stored
  } cases[] = {
      {2, "Init Service.", "Init Service."},
      {3, "Read guid from Reg failed.", "Read guid from Reg failed."},
      {4, "CURL ERROR: 7", "CURL ERROR: 7"},
      {5, "Can't open database:", "Can't open database:"},
      // A caller's line ends and other control characters cannot start an entry of their own.
      {2, "two\nlines", "two\\nlines"},
      {2, "forged\r\n[2]Tue 14:03:55 2016-05-10\r\nentry", "forged\\r\\n[2]Tue 14:03:55 2016-05-10\\r\\nentry"},
      {3, "tab\tbell\x07" "del\x7f", "tab\\x09bell\\x07del\\x7f"},
      {2, "utf-8 \xc3\xa9 kept", "utf-8 \xc3\xa9 kept"},
  };
  std::string expected;
  for (const auto& c : cases) writeLog(c.level, "%s", c.message);
  std::string text = log();
  std::regex entry(std::string("^") + kHeader + "\r\n");
  // pos walks through the raw text, header then message, so each byte is accounted for. That pos
  // ends at the size of the text shows that nothing stands between or after the entries.
  size_t pos = 0;
  for (const auto& c : cases) {
    std::smatch m;
    std::string rest = text.substr(pos);
    ASSERT_TRUE(std::regex_search(rest, m, entry)) << rest;
    EXPECT_EQ(m[1].str(), std::to_string(c.level));
    pos += m.length(0);
    std::string msg = std::string(c.expected) + "\r\n";
    EXPECT_EQ(text.substr(pos, msg.size()), msg);
    pos += msg.size();
  }
  EXPECT_EQ(pos, text.size());
}

TEST_F(ServiceLog, FormatsArguments) {
  writeLog(2, "%s %s", "Calc", "Started.");
  writeLog(4, "Get APPDATA Path failed: %d", 203);
  auto e = entries(log());
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].second, "Calc Started.");
  EXPECT_EQ(e[1].second, "Get APPDATA Path failed: 203");
}

TEST_F(ServiceLog, LongMessageIsCutTo1022CharactersWithHeader) {
  std::string longText(5000, 'x');
  writeLog(2, "%s", longText.c_str());
  // A second entry shows that the cut one still ended in CR LF, without which the two would run
  // together.
  writeLog(2, "%s", "next");
  auto e = entries(log());
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(std::regex_match(e[0].first, std::regex(kHeader)));
  // The header's line end counts as one character of the entry.
  EXPECT_EQ(e[0].first.size() + 1 + e[0].second.size(), 1022u);
  EXPECT_EQ(e[0].second, std::string(e[0].second.size(), 'x'));
  EXPECT_EQ(e[1].second, "next");
}

// The limit itself is already too large: 512 * 1024 = 524288 is deleted, while 524287 survives. No
// entry is written here, because a log held open by the writer would be kept whatever its size.
TEST_F(ServiceLog, SizeCheckDeletesFilesOf512KiBOrMore) {
  struct Case {
    size_t size;
    bool survives;
  } cases[] = {{0, true}, {1000, true}, {524287, true}, {524288, false}, {2000000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ovltest::writeFile(serviceLog(), std::string(c.size, 'a'));
    checkLogSize();
    EXPECT_EQ(fs::exists(serviceLog()), c.survives);
  }
  fs::remove(serviceLog());
  checkLogSize();  // a missing file is no failure
  EXPECT_FALSE(fs::exists(serviceLog()));
}

TEST_F(ServiceLog, SizeCheckKeepsTheFileTheWriterHoldsOpen) {
  // This write opens the log and leaves it open, which is what the size check has to respect.
  writeLog(2, "%s", "first");
  {
    // A second handle adds 600000 bytes, so by size alone the file would have to go. Deleting it
    // then would cut the writer off from the file that readers see.
    std::FILE* f = std::fopen(serviceLog().c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::string filler(600000, 'f');
    std::fwrite(filler.data(), 1, filler.size(), f);
    std::fclose(f);
  }
  checkLogSize();
  writeLog(2, "%s", "still here");
  std::string text = log();
  EXPECT_NE(text.find("first\r\n"), std::string::npos);
  EXPECT_NE(text.find("still here\r\n"), std::string::npos);
}

TEST_F(ServiceLog, EntriesAreDroppedWhileTheFolderIsMissingAndResumeAfter) {
  // The folder is resolved first, so the writes below use the held path and do not create the
  // folder again.
  ASSERT_EQ(getDataFolder(), dataFolder());
  fs::remove_all(dataFolder());
  writeLog(2, "%s", "lost");
  writeLog(3, "%s", "lost too");
  EXPECT_FALSE(fs::exists(serviceLog()));
  fs::create_directories(dataFolder());
  // The earlier failures must not be remembered: each write tries again to open the log while it
  // has none open.
  writeLog(2, "%s", "kept");
  auto e = entries(log());
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].second, "kept");
}

TEST_F(ServiceLog, ConcurrentWritersProduceWholeEntries) {
  constexpr int kThreads = 8, kEach = 200;
  // Every entry written, so that all of them contend for the file (the repeat limit has its own case).
  ovl::platform::LineLimits everything;
  everything.allowance = kThreads * kEach;
  setServiceLogLimitsForTest(everything);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) writeLog(2 + (i % 3), "writer %d entry %d %s", t, i, "payload payload");
    });
  for (auto& th : threads) th.join();
  auto e = entries(log());
  ASSERT_EQ(e.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> seen;
  std::regex header(kHeader), message(R"(writer \d+ entry \d+ payload payload)");
  for (const auto& [h, m] : e) {
    EXPECT_TRUE(std::regex_match(h, header)) << h;
    EXPECT_TRUE(std::regex_match(m, message)) << m;
    seen.insert(m);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// The fallback chain, run as an unprivileged user for whom the common folder is read-only.
// The child's first call is writeLog, so the resolution that fails runs inside it.
struct FallbackCase {
  const char* name;
  // False means the child unsets the variable before its first log call.
  bool appdata;
  bool temp;
  const char* folderBase;  // "APPDATA", "TEMP" or "" (no folder at all)
  // The level 4 lines expected ahead of the child's own entries, in the order in which the folders
  // were tried.
  std::vector<std::string> firstMessages;
};

class ServiceLogFallback : public ServiceLog, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(ServiceLogFallback, FallsBackWhenTheCommonFolderIsReadOnly) {
  const auto& c = GetParam();
  const uid_t nobody = 65534;
  std::string appdata = root() + "/home/AppData";
  std::string temp = root() + "/tmp";
  // The child needs to pass through these folders as another user to reach the ones it owns.
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root() + "/home").c_str(), 0755), 0);
  ASSERT_EQ(::chown(appdata.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(temp.c_str(), nobody, nobody), 0);
  fs::create_directories(root() + "/ProgramData");
  // Readable but not writable, so creating a level below it fails for the child; root would not be
  // held back by the mode.
  ASSERT_EQ(::chmod((root() + "/ProgramData").c_str(), 0555), 0);
  // The result goes into the temp folder, which the child owns, even in the cases where TEMP is
  // unset for it.
  std::string resultFile = temp + "/folder.txt";

  // The parent makes no log call before the fork, since the child would inherit a folder already
  // chosen.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id has been given up, the process may no longer change
    // its group. The exit codes 10 and 11 tell the parent which step failed.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
    if (!c.appdata) ::unsetenv("APPDATA");
    if (!c.temp) ::unsetenv("TEMP");
    writeLog(2, "%s", "first entry");
    std::string folder = getDataFolder();
    writeLog(2, "%s", "second entry");
    std::FILE* f = std::fopen(resultFile.c_str(), "wb");
    if (f == nullptr) ::_exit(11);
    std::fputs(folder.c_str(), f);
    // The file must be closed before _exit, which flushes no stdio buffers. For the same reason
    // the log entries that the parent finds were already written out when writeLog returned.
    std::fclose(f);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::string base = std::string(c.folderBase) == "APPDATA" ? appdata
                     : std::string(c.folderBase) == "TEMP"  ? temp
                                                            : "";
  std::string expected = base.empty() ? "" : base + "/Tavrin/ZEL/3.0";
  EXPECT_EQ(ovltest::readFile(resultFile), expected);
  EXPECT_FALSE(fs::exists(serviceLog()));
  // With no folder there is no log to read; the empty folder name and the absent common log are
  // the whole result.
  if (expected.empty()) return;
  auto e = entries(ovltest::readFile(expected + "/zel_log.txt"));
  std::vector<std::string> messages;
  // The first three characters of the header are the level in brackets, so level and text are
  // compared in one string.
  for (const auto& [h, m] : e) messages.push_back(h.substr(0, 3) + m);
  std::vector<std::string> want;
  // These lines come before "first entry" because the folder is resolved inside that first
  // writeLog, and the failures are logged once a folder is found.
  for (const auto& m : c.firstMessages) want.push_back("[4]" + m);
  want.push_back("[2]first entry");
  want.push_back("[2]second entry");
  EXPECT_EQ(messages, want);
}

INSTANTIATE_TEST_SUITE_P(
    Chain, ServiceLogFallback,
    ::testing::Values(
        FallbackCase{"Appdata", true, true, "APPDATA", {"COMMON Data Path _mkdir failed."}},
        FallbackCase{"Temp", false, true, "TEMP",
                     {"COMMON Data Path _mkdir failed.", "Get APPDATA Path failed: 203"}},
        FallbackCase{"None", false, false, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// No folder at all, as root, who could write anywhere: nothing is written, neither at "/" nor in
// the current folder (the folder an empty base would give).
TEST_F(ServiceLog, WithNoFolderAtAllNothingIsWrittenAnywhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, who can write \"/\"";
  // A folder from elsewhere would make the check below fail for no fault of the log, and the
  // cleanup at the end would delete it.
  if (fs::exists("/Tavrin")) GTEST_SKIP() << "/Tavrin exists already";
  // A file where the common folder should be: not even root can make the folder.
  ovltest::writeFile(root() + "/ProgramData", "not a folder");
  const std::string cwd = root() + "/cwd";
  fs::create_directories(cwd);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child moves to an empty folder, so that a relative path built from an empty base would
    // leave a trace there.
    if (::chdir(cwd.c_str()) != 0) ::_exit(10);
    ::unsetenv("APPDATA");
    ::unsetenv("TEMP");
    writeLog(2, "%s", "first entry");
    ::_exit(getDataFolder().empty() ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists("/Tavrin"));
  EXPECT_TRUE(fs::is_empty(cwd));
  // Only reached with something to remove if the check above failed; left in place, the folder
  // would make later runs skip this test.
  if (fs::exists("/Tavrin")) fs::remove_all("/Tavrin");
}

TEST_F(ServiceLog, AppdataFolderLeftByAnEarlierRunIsNoFailure) {
  std::string appdata = root() + "/home/AppData";
  // All levels exist beforehand, so creating them reports that they are there, which has to count
  // as success.
  fs::create_directories(appdata + "/Tavrin/ZEL/3.0");
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root() + "/home").c_str(), 0755), 0);
  // The empty string stands for the base itself. Each level needs the child's user as owner, since
  // one that belongs to someone else is enough to have the folder passed over.
  for (const char* p : {"", "/Tavrin", "/Tavrin/ZEL", "/Tavrin/ZEL/3.0"})
    ASSERT_EQ(::chown((appdata + p).c_str(), 65534, 65534), 0);
  fs::create_directories(root() + "/ProgramData");
  ASSERT_EQ(::chmod((root() + "/ProgramData").c_str(), 0555), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    writeLog(2, "%s", "entry");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto e = entries(ovltest::readFile(appdata + "/Tavrin/ZEL/3.0/zel_log.txt"));
  // Only the common folder has failed; a line about APPDATA would make it three entries.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].second, "COMMON Data Path _mkdir failed.");
  EXPECT_EQ(e[1].second, "entry");
}

// Runs fn in a child process as nobody; its exit status (0: every step held).
int asNobody(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // fn should not return 10 for a failure of its own, since that code already means that the
    // change of user failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ::_exit(fn());
  }
  int status = 0;
  // An exit status lies between 0 and 255, so -1 can't be mistaken for one; it stands for a child
  // that was ended by a signal.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(ServiceLog, EscapesThatDoNotFitWholeAreLeftOut) {
  // Each line feed becomes the two characters \n, so the escaped text would be 4000 long, far over
  // the limit.
  std::string text(2000, '\n');
  writeLog(2, "%s", text.c_str());
  auto e = entries(log());
  ASSERT_EQ(e.size(), 1u);
  // 1022 characters at most, and no escape cut in half.
  EXPECT_LE(e[0].first.size() + 1 + e[0].second.size(), 1022u);
  // Of the 995 characters left after the header, an escape of two can fill at most 994. An odd
  // length or a last character other than n would mean that one was cut in half.
  EXPECT_EQ(e[0].second.size() % 2, 0u);
  EXPECT_EQ(e[0].second.substr(0, 4), "\\n\\n");
  EXPECT_EQ(e[0].second.back(), 'n');
}

TEST_F(ServiceLog, TheLogIsReadableByItsOwnerOnlyAndAnOlderOneIsNarrowed) {
  writeLog(2, "%s", "first");
  struct stat st{};
  ASSERT_EQ(::stat(serviceLog().c_str(), &st), 0);
  // The mask drops the bits for the file type and keeps the permissions with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // After the reset the next write has to open the log again, and it is on opening that the mode
  // of an existing file is narrowed.
  resetServiceLogForTest();
  ASSERT_EQ(::chmod(serviceLog().c_str(), 0644), 0);
  writeLog(2, "%s", "second");
  ASSERT_EQ(::stat(serviceLog().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Narrowing the mode must not cost the content: the entry from before is still there.
  EXPECT_EQ(entries(log()).size(), 2u);
}

// A symlink or another user's file where the log belongs: root writes nothing through it.
TEST_F(ServiceLog, TheLogIsNotOpenedThroughASymlinkNorWhenSomeoneElseOwnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  const std::string victim = root() + "/victim.txt";
  // In the hard link case both names lead to one file, so giving the victim to another user
  // changes the owner seen at the log's path too. No symlink is involved there, and the owner
  // alone has to stop the write.
  struct Case {
    const char* label;
    std::function<void()> plant;
  } cases[] = {
      {"symlink", [&] { ASSERT_EQ(::symlink(victim.c_str(), serviceLog().c_str()), 0); }},
      {"hard link to root's file", [&] { ASSERT_EQ(::link(victim.c_str(), serviceLog().c_str()), 0); ASSERT_EQ(::chown(victim.c_str(), 65534, 65534), 0); }},
      {"another user's file", [&] {
         ovltest::writeFile(serviceLog(), "");
         ASSERT_EQ(::chown(serviceLog().c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    resetServiceLogForTest();
    fs::remove(serviceLog());
    ovltest::writeFile(victim, "root's own\n");
    ::chmod(victim.c_str(), 0644);
    // This creates the folder in which plant puts its file, and it must not open the log, or the
    // planted file would come too late.
    ASSERT_EQ(getDataFolder(), dataFolder());
    c.plant();
    writeLog(2, "%s", "not for you");
    EXPECT_EQ(ovltest::readFile(victim), "root's own\n");
    struct stat st{};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    // The mode is checked besides the content, because narrowing it to 0600 through the link would
    // change the victim even if no text were written.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ovltest::readFile(serviceLog()).find("not for you"), std::string::npos);
    fs::remove(serviceLog());
    fs::remove(victim);
  }
}

// Fallback folders that are not the service user's own, or that others may write, are passed
// over: root keeps no log there.
TEST_F(ServiceLog, AFallbackFolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string appdata = root() + "/home/AppData", temp = root() + "/tmp";
  // The cases cover a base with the wrong owner, a base that others may write or that is a
  // symlink, and a wrong owner one level further down.
  struct Case {
    const char* label;
    std::function<void()> setUp;
    std::string want;  // the data folder, "" for none
    // Compared only where a folder was found; without one there is no log that could hold these
    // lines.
    std::vector<std::string> failures;
  } cases[] = {
      {"APPDATA of nobody, TEMP root's",
       [&] { ASSERT_EQ(::chown(appdata.c_str(), 65534, 65534), 0); },
       temp + "/Tavrin/ZEL/3.0",
       {"COMMON Data Path _mkdir failed.", "Get APPDATA Path failed: 5"}},
      {"APPDATA writable by all, TEMP a symlink to a root folder",
       [&] {
         // The sticky bit, as on a shared temp folder, does not make it acceptable: others could
         // still create the levels below it first.
         ASSERT_EQ(::chmod(appdata.c_str(), 01777), 0);
         fs::remove_all(temp);
         fs::create_directories(root() + "/elsewhere");
         // The target belongs to root, so it is the symlink itself that rules TEMP out.
         ASSERT_EQ(::symlink((root() + "/elsewhere").c_str(), temp.c_str()), 0);
       },
       "",
       {"COMMON Data Path _mkdir failed.", "Get APPDATA Path failed: 5", "Get TEMP Path failed: 5"}},
      {"a level below APPDATA planted by nobody",
       [&] {
         fs::create_directories(appdata + "/Tavrin/ZEL");
         // Only this level changes hands; the base above and ZEL below stay root's. One foreign
         // level on the way is enough to pass over APPDATA.
         ASSERT_EQ(::chown((appdata + "/Tavrin").c_str(), 65534, 65534), 0);
       },
       temp + "/Tavrin/ZEL/3.0",
       {"COMMON Data Path _mkdir failed.", "Get APPDATA Path failed: 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    resetServiceLogForTest();
    // The folders are built anew for each case, because the one before has changed owners, modes
    // or links. Removing temp removes just a symlink and not its target, so elsewhere is removed
    // separately.
    fs::remove_all(root() + "/home");
    fs::remove_all(temp);
    fs::remove_all(root() + "/elsewhere");
    fs::create_directories(appdata);
    fs::create_directories(temp);
    // The common folder is a file: it cannot be made.
    fs::remove_all(root() + "/ProgramData");
    ovltest::writeFile(root() + "/ProgramData", "");
    c.setUp();
    writeLog(2, "%s", "entry");
    EXPECT_EQ(getDataFolder(), c.want);
    // Both places are checked in each case: the APPDATA folder, which no case may use, and the
    // target of the symlink, where a log written through TEMP would end up.
    for (const std::string& d : {appdata + "/Tavrin/ZEL/3.0", root() + "/elsewhere/Tavrin/ZEL/3.0"})
      EXPECT_FALSE(fs::exists(d + "/zel_log.txt")) << d;
    if (c.want.empty()) continue;
    std::vector<std::string> got;
    for (const auto& [h, m] : entries(ovltest::readFile(c.want + "/zel_log.txt"))) got.push_back(m);
    std::vector<std::string> want = c.failures;
    want.push_back("entry");
    EXPECT_EQ(got, want);
  }
  fs::remove(root() + "/ProgramData");
}

// In a fallback folder the size check comes before the line about the common folder, which
// would otherwise open the log first and keep it from being trimmed.
TEST_F(ServiceLog, AnOversizedLogInTheFallbackFolderIsTrimmedAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string appdata = root() + "/home/AppData";
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root() + "/home").c_str(), 0755), 0);
  fs::create_directories(appdata + "/Tavrin/ZEL/3.0");
  for (const char* p : {"", "/Tavrin", "/Tavrin/ZEL", "/Tavrin/ZEL/3.0"})
    ASSERT_EQ(::chown((appdata + p).c_str(), 65534, 65534), 0);
  const std::string logFile = appdata + "/Tavrin/ZEL/3.0/zel_log.txt";
  // 600000 bytes are over the limit of 524288, so the size check has to delete the file.
  ovltest::writeFile(logFile, std::string(600000, 'o'));
  // The file itself has to belong to the child's user as well, since a log owned by someone else
  // is not opened.
  ASSERT_EQ(::chown(logFile.c_str(), 65534, 65534), 0);
  fs::create_directories(root() + "/ProgramData");
  ASSERT_EQ(::chmod((root() + "/ProgramData").c_str(), 0555), 0);
  ASSERT_EQ(asNobody([] {
              // The size check is the child's first call, so the folder is resolved within it and
              // the message about the common folder falls due right there.
              checkLogSize();
              writeLog(2, "%s", "Init Service.");
              return 0;
            }),
            0);
  auto e = entries(ovltest::readFile(logFile));
  // None of the old filler is left, and the message about the common folder has survived the
  // trimming as the first entry of the new file.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].second, "COMMON Data Path _mkdir failed.");
  EXPECT_EQ(e[1].second, "Init Service.");
}

// --- the repeat limit and the size bound --------------------------------------------------------

// A clock the case moves by hand: a minute passes without a minute of waiting.
std::atomic<std::int64_t> g_nowMs{0};
std::int64_t fakeNow() { return g_nowMs.load(); }

class ServiceLogBound : public ServiceLog {
 protected:
  void SetUp() override {
    ServiceLog::SetUp();
    g_nowMs = 1000000;
    ovl::platform::LineLimits limits;
    limits.nowMs = fakeNow;
    setServiceLogLimitsForTest(limits);
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& [h, m] : entries(log())) out.push_back(m);
    return out;
  }
  static std::string summary(int n) { return "(" + std::to_string(n) + " more like this in the last minute)"; }
};

// One call site, a different made-up app id on every line, as a flood of unknown apps sends them.
void unknownApp(int i) { writeLog(2, "DataBase is not ready for AppId [X%d] with event [%d].", i, 3); }
std::string unknownAppLine(int i) { return "DataBase is not ready for AppId [X" + std::to_string(i) + "] with event [3]."; }

TEST_F(ServiceLogBound, ASiteWritesAHundredLinesAMinuteAndSaysHowManyMoreOnce) {
  struct Case {
    int lines;
    int moreLikeThis;  // 0: no summary
  } cases[] = {{1, 0}, {100, 0}, {101, 1}, {350, 250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    resetServiceLogForTest();
    fs::remove(serviceLog());
    ovl::platform::LineLimits limits;
    limits.nowMs = fakeNow;
    setServiceLogLimitsForTest(limits);
    for (int i = 0; i < c.lines; ++i) unknownApp(i);
    std::vector<std::string> want;
    for (int i = 0; i < std::min(c.lines, 100); ++i) want.push_back(unknownAppLine(i));
    EXPECT_EQ(messages(), want);
    // The site's next line after the minute: the summary first, then the line, written in full.
    g_nowMs += 60000;
    unknownApp(c.lines);
    if (c.moreLikeThis) want.push_back(summary(c.moreLikeThis));
    want.push_back(unknownAppLine(c.lines));
    ASSERT_EQ(messages(), want);
    auto e = entries(log());
    if (c.moreLikeThis) {
      EXPECT_EQ(e[want.size() - 2].first.substr(0, 3), "[2]") << "at the lines' level";
    }
    // And it is said once: a new minute has begun with that line.
    for (int i = 0; i < 99; ++i) unknownApp(1000 + i);
    EXPECT_EQ(messages().size(), want.size() + 99);
  }
}

// The minute is the site's own, from its first line; when it is over, whatever line comes next says
// the count before itself.
TEST_F(ServiceLogBound, TheSummaryComesWithTheFirstLineAfterTheMinuteFromAnySite) {
  for (int i = 0; i < 102; ++i) unknownApp(i);
  g_nowMs += 59999;
  unknownApp(102);  // still the same minute: counted
  EXPECT_EQ(messages().size(), 100u);
  g_nowMs += 1;
  writeLog(3, "%s", "Read guid from Reg failed.");
  auto e = entries(log());
  ASSERT_EQ(e.size(), 102u);
  EXPECT_EQ(e[100].second, summary(3));
  EXPECT_EQ(e[100].first.substr(0, 3), "[2]");
  EXPECT_EQ(e[101].second, "Read guid from Reg failed.");
  // Nothing left to say: the next line stands alone.
  g_nowMs += 60000;
  writeLog(3, "%s", "Read guid from Reg failed.");
  EXPECT_EQ(entries(log()).size(), 103u);
}

// The allowance belongs to the call site and level, whatever the caller formats: another site with
// the same "%s" format, or the same site at another level, is still written while one site floods.
TEST_F(ServiceLogBound, EachCallSiteAndLevelHasItsOwnAllowance) {
  auto loggedAs = [](int level, const std::string& text) { writeLog(level, "%s", text.c_str()); };
  for (int i = 0; i < 300; ++i) loggedAs(2, "flood " + std::to_string(i));
  writeLog(2, "%s", "Recv APP strategy.");
  writeLog(2, "%s", "Recv KEY strategy.");
  loggedAs(4, "the same site at level 4");
  for (int i = 0; i < 300; ++i) unknownApp(i);
  writeLog(2, "DataBase is not ready for AppId [%s] with event [%d].", "TQAA", 3);  // same format, another site
  auto m = messages();
  ASSERT_EQ(m.size(), 100u + 3 + 100 + 1);
  EXPECT_EQ(m[99], "flood 99");
  EXPECT_EQ(m[100], "Recv APP strategy.");
  EXPECT_EQ(m[101], "Recv KEY strategy.");
  EXPECT_EQ(m[102], "the same site at level 4");
  EXPECT_EQ(m.back(), "DataBase is not ready for AppId [TQAA] with event [3].");
  // Both floods are said, each with its own count.
  g_nowMs += 60000;
  writeLog(2, "%s", "Init Service.");
  m = messages();
  ASSERT_EQ(m.size(), 204u + 3);
  EXPECT_EQ(std::multiset<std::string>(m.begin() + 204, m.end() - 1),
            (std::multiset<std::string>{summary(200), summary(200)}));
  EXPECT_EQ(m.back(), "Init Service.");
}

TEST_F(ServiceLogBound, ConcurrentWritersOfOneSiteAreAllCounted) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) writeLog(2, "writer %d entry %d %s", t, i, "payload payload");
    });
  for (auto& th : threads) th.join();
  g_nowMs += 60000;
  writeLog(2, "%s", "after");
  auto e = entries(log());
  ASSERT_EQ(e.size(), 102u);
  std::regex header(kHeader), message(R"(writer \d+ entry \d+ payload payload)");
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_TRUE(std::regex_match(e[i].first, header)) << e[i].first;
    EXPECT_TRUE(std::regex_match(e[i].second, message)) << e[i].second;
  }
  EXPECT_EQ(e[100].second, summary(kThreads * kEach - 100));
  EXPECT_EQ(e[101].second, "after");
}

// A process that ends within the minute says what it counted on its way out.
TEST_F(ServiceLogBound, WhatWasCountedIsSaidAtExit) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < 130; ++i) unknownApp(i);
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto m = messages();
  ASSERT_EQ(m.size(), 101u);
  EXPECT_EQ(m[99], unknownAppLine(99));
  EXPECT_EQ(m[100], summary(30));
}

constexpr size_t kBound = 0x7FFFF;  // the most the file holds

// Entries of about 1000 bytes, numbered, from as many distinct sites as it takes: the allowance is
// lifted so that the size bound alone decides.
class ServiceLogRotation : public ServiceLog {
 protected:
  void SetUp() override {
    ServiceLog::SetUp();
    ovl::platform::LineLimits limits;
    limits.allowance = 1u << 30;
    setServiceLogLimitsForTest(limits);
  }
  static void numbered(int i) { writeLog(2, "entry %06d %s", i, std::string(960, 'r').c_str()); }
  static int numberOf(const std::string& message) { return std::stoi(message.substr(6, 6)); }
  std::string older() const { return serviceLog() + ".1"; }
};

TEST_F(ServiceLogRotation, TheFileIsTurnedOverBeforeItPassesTheBoundAndOneOlderIsKept) {
  // An older generation left by an earlier run is replaced, and a symlink there is replaced, never
  // written through.
  const std::string victim = root() + "/victim.txt";
  ovltest::writeFile(victim, "root's own\n");
  ASSERT_EQ(getDataFolder(), dataFolder());
  ASSERT_EQ(::symlink(victim.c_str(), older().c_str()), 0);
  int i = 0;
  while (!fs::is_regular_file(fs::symlink_status(older())) && i < 2000) {
    numbered(i++);
    ASSERT_LE(fs::file_size(serviceLog()), kBound);
  }
  ASSERT_LT(i, 2000) << "never turned over";
  EXPECT_EQ(ovltest::readFile(victim), "root's own\n");
  // The full file: as near the bound as whole entries come; the new one begins with the next entry.
  auto first = entries(ovltest::readFile(older()));
  auto second = entries(log());
  EXPECT_GT(fs::file_size(older()), kBound - 1100);
  EXPECT_LE(fs::file_size(older()), kBound);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(numberOf(first.front().second), 0);
  EXPECT_EQ(numberOf(first.back().second), i - 2);
  EXPECT_EQ(numberOf(second.front().second), i - 1);
  EXPECT_EQ(first.size() + second.size(), static_cast<size_t>(i));
  // Turned over again: the older file is now the second one, and the first is gone.
  const int secondStart = i - 1;
  while (numberOf(entries(ovltest::readFile(older())).front().second) != secondStart && i < 4000) numbered(i++);
  EXPECT_EQ(numberOf(entries(log()).front().second), i - 1);
  for (const std::string& f : {serviceLog(), older()}) {
    struct stat st{};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    EXPECT_LE(static_cast<size_t>(st.st_size), kBound) << f;
  }
}

// A file left over the bound by an earlier run (not trimmed at start) is turned over at the first entry.
TEST_F(ServiceLogRotation, AnOversizedFileFoundOpenIsTurnedOverAtOnce) {
  ASSERT_EQ(getDataFolder(), dataFolder());
  ovltest::writeFile(serviceLog(), std::string(kBound + 10, 'o'));
  numbered(0);
  EXPECT_EQ(fs::file_size(older()), kBound + 10);
  auto e = entries(log());
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(numberOf(e[0].second), 0);
}

// Eight threads writing 12 MB between them: the file and its older generation together stay under
// twice the bound, and every entry in them is whole.
TEST_F(ServiceLogRotation, AFloodFromManyThreadsStaysUnderTwiceTheBound) {
  constexpr int kThreads = 8, kEach = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) numbered(t * kEach + i);
    });
  for (auto& th : threads) th.join();
  const size_t total = fs::file_size(serviceLog()) + fs::file_size(older());
  EXPECT_LT(total, 2 * (kBound + 1));
  std::set<int> seen;
  for (const std::string& f : {older(), serviceLog()}) {
    for (const auto& [h, m] : entries(ovltest::readFile(f))) {
      EXPECT_TRUE(std::regex_match(h, std::regex(kHeader))) << h;
      EXPECT_EQ(m.size(), 13u + 960) << m.substr(0, 20);
      seen.insert(numberOf(m));
    }
  }
  EXPECT_GT(seen.size(), 900u);  // about a megabyte of the latest entries
}

}  // namespace
