// The trace interface end to end: ovlctl starts OVLService through activation, several clients report
// at once, everything lands in the trace database, and the plain local server quits when idle.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/ovltest.h"
#include "tests/harness/sqlite_reader.h"

namespace {

// Drives ovlctl as separate processes against an OVLService that activation starts, then checks
// the trace database, the log and the process list. Each case first registers the server, or shows
// what fails without that, then takes a handle from trace init and passes it as text to later
// commands. Rows and log lines may appear after a command has returned, so they are mostly polled
// for with waitFor. The process scan and the socket probe tell whether the server is up, and the
// scan also finds what TearDown must kill.
class TraceSystem : public ovltest::RootTest {
 protected:
  void TearDown() override {
    // A server this case started and left running is ended by its id.
    for (int pid : servers()) ::kill(pid, SIGKILL);
    RootTest::TearDown();
  }
  ovltest::RunResult ctl(const std::vector<std::string>& args) {
    return ovltest::run(ovltest::bin("ovlctl"), args, "", std::chrono::seconds(60));
  }
  // The OVLService processes of this case's root.
  std::vector<int> servers() const {
    // A process counts when its executable is the tested binary and its environment names this
    // root, so servers of other cases running at the same time are left alone.
    std::vector<int> out;
    std::string exe = ovltest::bin("OVLService");
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      // Names that are not numbers, such as "self", give 0 and are skipped.
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string base = "/proc/" + std::to_string(pid);
      char buf[4096];
      // readlink writes no terminator, so one byte is kept free for it. It fails for a process
      // that has just ended, which is then skipped.
      ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      buf[n] = 0;
      if (exe != buf) continue;
      std::string env = ovltest::readFile(base + "/environ");
      // Entries in environ end with a zero byte. Searching with it keeps a root /tmp/a from
      // matching a process whose root is /tmp/ab.
      if (env.find("OVL_ROOT=" + root() + std::string(1, '\0')) == std::string::npos) continue;
      std::string stat = ovltest::readFile(base + "/stat");
      // The process name stands in parentheses and may itself hold one, so the last is taken. In
      // "12 (OVLService) Z 1" the state is two characters after it; a zombie serves nobody and
      // would keep the list from ever becoming empty.
      auto p = stat.rfind(')');
      if (p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z') continue;
      out.push_back(pid);
    }
    ::closedir(d);
    return out;
  }
  // The number a counting query gives, -1 when the database cannot answer it.
  int count(const std::string& sql) {
    // The database is opened anew for each query, so a poll can begin before the service has
    // created the file or the table: that gives -1, which no expected count equals.
    auto n = ovltest::SqliteReader(traceDb()).scalar(sql);
    return n ? std::atoi(n->c_str()) : -1;
  }
  std::string log() const { return ovltest::readFile(serviceLog()); }
  // Whether anything accepts connections on the Unix socket at path.
  static bool listening(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed, so leaving the last byte alone keeps the path terminated. The path has to
    // fit in sun_path, 108 bytes on Linux with the terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Connecting tests for a live listener; a socket file left behind by a dead server would still
    // exist but refuse.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
};

}  // namespace

TEST_F(TraceSystem, ActivationConcurrentClientsAndIdleExit) {
  auto reg = ovltest::run(ovltest::bin("OVLService"), {"/RegServer"});
  ASSERT_EQ(reg.status, 0) << reg.err;
  // With none running before, the one found after init can only come from activation.
  ASSERT_TRUE(servers().empty());

  auto init = ctl({"trace", "init", "M", ""});
  ASSERT_EQ(init.status, 0) << init.err;
  ASSERT_FALSE(init.out.empty());
  EXPECT_EQ(init.out.back(), '\n');
  std::string h = init.out.substr(0, init.out.size() - 1);
  EXPECT_EQ(h.find_first_not_of("0123456789"), std::string::npos) << "the handle alone on its line: " << init.out;
  auto running = servers();
  ASSERT_EQ(running.size(), 1u) << "the service was started through activation";
  const std::string endpoint = root() + "/com/{A3E4C2D1-5B6F-4E8A-9D17-3C2B1F0E4A56}.sock";
  EXPECT_TRUE(listening(endpoint)) << "the running server answers on its class endpoint";

  auto ev = ctl({"trace", "event", h, "3"});
  EXPECT_EQ(ev.status, 0) << ev.err;

  std::vector<std::unique_ptr<ovltest::Process>> clients;
  // All four clients are started before any is waited for, so they overlap. They share the handle
  // of an init process that has already ended, which shows that a handle outlives the client that
  // asked for it.
  for (int c = 0; c < 4; ++c) {
    std::string batch;
    for (int i = 0; i < 250; ++i)
      batch += "action " + h + " click \"client " + std::to_string(c) + " action " + std::to_string(i) + "\"\n";
    std::string file = root() + "/batch" + std::to_string(c);
    ovltest::writeFile(file, batch);
    std::vector<std::string> args = {"trace", "batch", file};
    if (c % 2) args.push_back("--dispatch");  // script clients and interface clients together
    clients.push_back(std::make_unique<ovltest::Process>(ovltest::bin("ovlctl"), args));
  }
  for (auto& c : clients) EXPECT_EQ(c->wait(std::chrono::seconds(60)), 0) << c->err();

  // An unknown handle is no error for the caller: the status is 0 and only the log, checked below,
  // tells of the drop.
  auto drop = ctl({"trace", "event", "42", "3"});
  EXPECT_EQ(drop.status, 0) << drop.err;
  auto last = std::chrono::steady_clock::now();

  // 4 clients with 250 actions each make 1000 rows.
  EXPECT_TRUE(ovltest::waitFor([&] { return count("select count(*) from \"TQAA\"") == 1000; },
                               std::chrono::seconds(20)))
      << count("select count(*) from \"TQAA\"");
  // Every action as it was sent: its name as the key, its data as the data, in the app's own table.
  std::vector<ovltest::SqliteReader::Row> want, got = ovltest::SqliteReader(traceDb()).rows(
                                                  "select type, key, count, data from \"TQAA\"");
  for (int c = 0; c < 4; ++c)
    for (int i = 0; i < 250; ++i)
      want.push_back({"5", "click", "1", "client " + std::to_string(c) + " action " + std::to_string(i)});
  // The clients' rows interleave in no fixed order, so both sides are sorted; the comparison still
  // catches a lost, doubled or altered row.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == want) << (got.empty() ? std::string("no rows") : got[0][1] + " / " + got[0][3]);
  ovltest::SqliteReader db(traceDb());
  EXPECT_EQ(db.rows("select type, name, version, metrics from EventTbl"),
            (std::vector<ovltest::SqliteReader::Row>{{"3", "M", "", "1"}}));
  EXPECT_EQ(db.rows("select appId, name, version from AppInfoTbl"),
            (std::vector<ovltest::SqliteReader::Row>{{"TQAA", "M", ""}}));
  EXPECT_TRUE(ovltest::waitFor([&] { return log().find("M Started.") != std::string::npos; })) << log();
  EXPECT_TRUE(ovltest::waitFor([&] {
    return log().find("Drop Event [3],AppId [42] Not Found.") != std::string::npos;
  })) << log();

  // Idle: the plain local server waits out its time-out after the last client, then quits.
  std::this_thread::sleep_until(last + std::chrono::seconds(2));
  // The same pid as at the start: the server neither quit early nor was replaced by a second
  // activation.
  EXPECT_EQ(servers(), running) << "still serving within the idle time-out";
  EXPECT_TRUE(ovltest::waitFor([&] { return servers().empty(); }, std::chrono::seconds(20)))
      << "the server quits by itself";
  // Its class endpoint is gone with it: nothing answers there any more.
  EXPECT_FALSE(listening(endpoint));
}

TEST_F(TraceSystem, TheCommandLineReportsResultsAndFailures) {
  // Not registered: the failure and its HRESULT.
  auto r = ctl({"trace", "init", "M", ""});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("0x80040154"), std::string::npos) << r.err;

  // This must come after the failing init above, which needs the class unregistered. The dash form
  // of the switch is accepted like the slash form.
  ASSERT_EQ(ovltest::run(ovltest::bin("OVLService"), {"-RegServer"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    // Null leaves the output unchecked, as for init, whose handle is not known beforehand.
    const char* out;
  };
  // Calls on the unknown handle 42 still end with 0; a malformed number, a missing argument and an
  // unknown command end with 2 and print nothing on standard output.
  const Case cases[] = {
      {{"trace", "--dispatch", "init", "Tool", "1.0"}, 0, nullptr},
      {{"trace", "event", "42", "3", "--dispatch"}, 0, ""},
      {{"trace", "action", "42", "n", "d"}, 0, ""},
      {{"trace", "count", "42", "n", "5"}, 0, ""},
      {{"trace", "heartbeat", "42"}, 0, ""},
      {{"trace", "log", "42", "data"}, 0, ""},
      {{"trace", "filter", "42"}, 0, "0\t\n"},
      {{"trace", "--dispatch", "filter", "42"}, 0, "0\t\n"},
      {{"trace", "event", "x", "3"}, 2, ""},
      {{"trace", "count", "1", "n", "many"}, 2, ""},
      {{"trace", "action", "1"}, 2, ""},
      {{"trace", "frobnicate"}, 2, ""},
  };
  for (const Case& c : cases) {
    auto res = ctl(c.args);
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(res.status, c.status) << joined << res.err;
    if (c.out) {
      EXPECT_EQ(res.out, c.out) << joined;
    }
  }
  // Covers what a batch line may be: a comment, a blank line, quoted fields with escaped quotes,
  // an empty field, and $ forms in the place of a handle.
  std::string batch =
      "# a comment\n"
      "init \"An App\" \"1 0\"\n"
      "event $ 3\n"
      "action $1 \"say \\\"hi\\\"\" \"\"\n"
      "\n"
      "init Other 2\n"
      "count $2 n 4\n"
      "heartbeat $\n";
  auto b = ovltest::run(ovltest::bin("ovlctl"), {"trace", "batch"}, batch);
  EXPECT_EQ(b.status, 0) << b.err;
  auto nl = b.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_NE(b.out.find('\n', nl + 1), std::string::npos) << "one line per init: " << b.out;
  // The first line alone would give 0, as event 42 does above; $ without an init before it and the
  // unclosed quote make the whole batch end with 2.
  auto bad = ovltest::run(ovltest::bin("ovlctl"), {"trace", "batch", "-"}, "event 42 3\naction $ x y\n\"open\n");
  EXPECT_EQ(bad.status, 2) << "the worst status of the batch";
  EXPECT_TRUE(ovltest::waitFor([&] { return log().find("An App Started.") != std::string::npos; })) << log();
}

TEST_F(TraceSystem, ArgumentsAfterTheCommandAreDataAndDroppedEventTypesAreRefused) {
  ASSERT_EQ(ovltest::run(ovltest::bin("OVLService"), {"/RegServer"}).status, 0);
  auto init = ctl({"trace", "init", "M", ""});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string h = init.out.substr(0, init.out.find('\n'));
  ASSERT_EQ(ctl({"trace", "event", h, "3"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    const char* key;
    const char* data;
  };
  // Once action is read, the next words fill its arguments even when they look like options. In
  // the third case the first --dispatch is an option because it precedes the command, while "--"
  // and the second one are stored. In the fourth, "--" before the command is not stored.
  const Case cases[] = {
      {{"trace", "action", h, "--dispatch", "-h"}, "--dispatch", "-h"},
      {{"trace", "action", h, "-h", "--help"}, "-h", "--help"},
      {{"trace", "--dispatch", "action", h, "--", "--dispatch"}, "--", "--dispatch"},
      {{"trace", "--", "action", h, "-x", "y"}, "-x", "y"},
  };
  for (const Case& c : cases) {
    auto r = ctl(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The event types that the service keeps nothing of never leave the tool.
  for (const char* type : {"5", "7", "-1"}) {
    auto r = ctl({"trace", "event", h, type});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is dropped by the service; it keeps 0 to 4"), std::string::npos) << r.err;
  }
  ASSERT_EQ(ctl({"trace", "event", h, "1"}).status, 0);
  // Four actions, and two events of types 3 and 1.
  ASSERT_TRUE(ovltest::waitFor([&] { return count("select count(*) from \"TQAA\"") == 4 && count("select count(*) from EventTbl") == 2; }));
  ovltest::SqliteReader db(traceDb());
  std::vector<ovltest::SqliteReader::Row> want;
  for (const Case& c : cases) want.push_back({c.key, c.data});
  std::sort(want.begin(), want.end());
  auto got = db.rows("select key, data from \"TQAA\"");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // Ordered by id, the rows show the two accepted events in the order sent, with none of the
  // refused types between them.
  EXPECT_EQ(db.rows("select type from EventTbl order by id"), (std::vector<ovltest::SqliteReader::Row>{{"3"}, {"1"}}));
}
