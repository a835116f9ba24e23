// ovlctl as a user meets it: usage on --help and -h for every group and command, its version, the
// words and codes of its errors and the exit statuses of the README's table. Each case runs the
// real program in a fresh root.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/ovltest.h"
#include "tests/harness/sqlite_reader.h"

using ovltest::RunResult;

namespace {

class OvlctlCli : public ovltest::RootTest {
 protected:
  static RunResult ctl(const std::vector<std::string>& args, const std::string& input = "") {
    return ovltest::run(ovltest::bin("ovlctl"), args, input);
  }
  // Joins the words with single spaces for the trace of a failing case. It adds no quotes, so the
  // text is for reading and not for running again.
  static std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
  }
};

constexpr const char* kStatsdUsage =
    "usage: ovlctl statsd messages [--port N] [--after ID] [--token-file FILE]";

// One expectation about help: the words go before the help flag, and an empty list stands for
// ovlctl called with the flag alone.
struct HelpCase {
  std::vector<std::string> words;  // group and command
  const char* usageLine;           // the first line of what it prints
};

const std::vector<HelpCase> kHelp = {
    {{}, "Usage: ovlctl GROUP [COMMAND] [ARGUMENTS]   (ovlctl GROUP --help for one group)"},
    {{"status"}, "usage: ovlctl status [--json]"},
    {{"port"}, "usage: ovlctl port"},
    {{"reg"}, "usage: ovlctl reg query|set|delete KEY ..."},
    {{"reg", "query"}, "usage: ovlctl reg query KEY [NAME]"},
    {{"reg", "set"}, "usage: ovlctl reg set KEY NAME TYPE DATA"},
    {{"reg", "delete"}, "usage: ovlctl reg delete KEY [NAME]"},
    {{"cipher"}, "usage: ovlctl cipher encrypt|decrypt [--key KEY] [--] TEXT|HEX|-"},
    {{"cipher", "encrypt"}, "usage: ovlctl cipher encrypt [--key KEY] [--] TEXT|-"},
    {{"cipher", "decrypt"}, "usage: ovlctl cipher decrypt [--key KEY] [--] HEX|-"},
    {{"version"}, "usage: ovlctl version [--] FILE"},
    {{"trace"}, "usage: ovlctl trace [--dispatch] COMMAND ARGUMENTS"},
    {{"trace", "init"}, "usage: ovlctl trace init NAME VERSION"},
    {{"trace", "event"}, "usage: ovlctl trace event H TYPE"},
    {{"trace", "action"}, "usage: ovlctl trace action H NAME DATA"},
    {{"trace", "count"}, "usage: ovlctl trace count H NAME COUNT"},
    {{"trace", "heartbeat"}, "usage: ovlctl trace heartbeat H"},
    {{"trace", "log"}, "usage: ovlctl trace log H DATA"},
    {{"trace", "filter"}, "usage: ovlctl trace filter H"},
    {{"trace", "batch"}, "usage: ovlctl trace batch [FILE|-]"},
    {{"send"}, "usage: ovlctl send [--port N] [--trust-unknown-owner] [--] JSON"},
    {{"service"}, "usage: ovlctl service query|start|stop NAME [--timeout SECONDS]"},
    {{"service", "query"}, "usage: ovlctl service query NAME"},
    {{"service", "start"}, "usage: ovlctl service start NAME [--timeout SECONDS]"},
    {{"service", "stop"}, "usage: ovlctl service stop NAME [--timeout SECONDS]"},
    {{"statsd"}, kStatsdUsage},
    {{"statsd", "messages"}, kStatsdUsage},
    {{"msgcenter"}, "usage: ovlctl msgcenter COMMAND ..."},
    {{"msgcenter", "push"}, "usage: ovlctl msgcenter push CLIENT TYPE BODY"},
    {{"msgcenter", "drop"}, "usage: ovlctl msgcenter drop [CLIENT]"},
    {{"msgcenter", "mode"}, "usage: ovlctl msgcenter mode login|send VALUE"},
    {{"msgcenter", "fault"}, "usage: ovlctl msgcenter fault CLIENT KIND [ARG]"},
    {{"msgcenter", "clients"}, "usage: ovlctl msgcenter clients"},
    {{"msgcenter", "pid"}, "usage: ovlctl msgcenter pid"},
};

}  // namespace

TEST_F(OvlctlCli, HelpOnEveryGroupAndCommandGoesToStandardOutputWithStatus0) {
  for (const HelpCase& c : kHelp) {
    for (const char* flag : {"--help", "-h"}) {
      std::vector<std::string> args = c.words;
      args.push_back(flag);
      SCOPED_TRACE(joined(args));
      RunResult r = ctl(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.usageLine) << r.out;
    }
  }
  // A group's help lists each of its commands; the whole help lists each group.
  RunResult all = ctl({"--help"});
  for (const char* g : {"status", "port", "reg", "cipher", "version", "trace", "send", "service", "statsd", "msgcenter"})
    EXPECT_NE(all.out.find("\n  " + std::string(g)), std::string::npos) << g << "\n" << all.out;
  RunResult trace = ctl({"trace", "-h"});
  for (const char* cmd : {"init", "event", "action", "count", "heartbeat", "log", "filter", "batch"})
    EXPECT_NE(trace.out.find("\n  ovlctl trace " + std::string(cmd)), std::string::npos) << cmd << "\n" << trace.out;
  // What the trace interface takes and keeps nothing of is said there.
  EXPECT_NE(trace.out.find("a handle it never gave out"), std::string::npos) << trace.out;
  EXPECT_NE(ctl({"trace", "event", "--help"}).out.find("0 to 4"), std::string::npos);
  // After "--" a "-h" is data: the text enciphered, not a call for help.
  RunResult data = ctl({"cipher", "encrypt", "--", "-h"});
  EXPECT_EQ(data.status, 0) << data.err;
  EXPECT_EQ(ctl({"cipher", "decrypt", "--", data.out.substr(0, data.out.size() - 1)}).out, "-h\n");
  // Help asked before the command's data, with leading options.
  EXPECT_EQ(ctl({"trace", "--dispatch", "init", "--help"}).out.rfind("usage: ovlctl trace init NAME VERSION", 0), 0u);
}

TEST_F(OvlctlCli, VersionIsTheStampOfTheProgram) {
  RunResult r = ctl({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared: the program's name, the version the build passes in through the
  // macro, and one line end.
  EXPECT_EQ(r.out, std::string("ovlctl ") + OVL_TEST_FILE_VERSION + "\n");
}

TEST_F(OvlctlCli, ErrorsSayWhatWentWrongWithTheCodeAndFollowTheExitTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // expected in stderr
  };
  const std::vector<Case> cases = {
      // 2: usage errors
      {{}, 2, "Usage: ovlctl GROUP"},
      {{"frobnicate"}, 2, "unknown group 'frobnicate'"},
      {{"reg"}, 2, "ovlctl reg: missing command"},
      {{"reg", "query", "HKXX\\SOFTWARE"}, 2, "unknown root in 'HKXX\\SOFTWARE' (HKLM, HKCU or HKCR)"},
      {{"cipher", "decrypt", "zz"}, 2, "not a cipher text"},
      {{"cipher", "encrypt", "--bogus", "x"}, 2, "unknown option '--bogus'"},
      {{"version"}, 2, "one FILE, please"},
      {{"version", "--bogus"}, 2, "unknown option '--bogus'"},
      {{"service", "query"}, 2, "missing NAME"},
      {{"service", "pause", "X"}, 2, "unknown command 'pause'"},
      {{"service", "start", "X", "--timeout", "0"}, 2, "--timeout needs"},
      {{"status", "extra"}, 2, "unknown argument 'extra'"},
      {{"status", "--json", "--json"}, 2, "--json once, please"},
      {{"trace", "event", "1", "7"}, 2, "event type 7 is dropped by the service; it keeps 0 to 4"},
      {{"trace", "event", "1", "-1"}, 2, "event type -1 is dropped"},
      {{"trace", "--bogus", "init", "a", "b"}, 2, "unknown option '--bogus'"},
      {{"statsd", "messages", "--port", "0"}, 2, "--port needs"},
      {{"msgcenter", "frob"}, 2, "unknown command 'frob'"},
      {{"msgcenter", "push", "a", "x", "b"}, 2, "TYPE must be a number, not 'x'"},
      {{"msgcenter", "pid", "extra"}, 2, "wrong arguments for pid"},
      // 2: failures, in words with the code in brackets
      {{"trace", "init", "M", "1"}, 2,
       "ovlctl trace: connect: the service is not registered (0x80040154); run OVLService /RegServer in a build "
       "tree (the installed service: systemctl start ovlservice)"},
      {{"msgcenter", "clients"}, 2,
       "the message-center service cannot be reached: the service is not registered (0x800401f3); run "
       "ovl-msgcenter -RegServer"},
      // 1: not there
      {{"service", "query", "Nope"}, 1, "ovlctl service: service 'Nope' is not installed (1060)"},
      {{"service", "stop", "Nope"}, 1, "service 'Nope' is not installed (1060)"},
      {{"reg", "query", "HKLM\\SOFTWARE\\Nothing"}, 1, "HKLM\\SOFTWARE\\Nothing: not found (2)"},
      {{"version", "/nonexistent/file"}, 1, "/nonexistent/file: not found (2)"},
      {{"status"}, 1, ""},
      {{"send", R"({"msg_type":17,"appid":"a"})"}, 1, "no port registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    RunResult r = ctl(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// As root in a root where nothing ran: where the folder and files would be, each said to be
// missing, and nothing made by asking.
TEST_F(OvlctlCli, StatusWithoutAServiceSaysSoAndWhereThingsWouldBe) {
  const auto before = ovltest::treeOf(root());
  RunResult r = ctl({"status"});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string folder = dataFolder();
  const std::vector<std::string> lines = {
      "Service: OVLService is not installed (1060)\n",
      "Local server: none running\n",
      "Loopback port: none published (the log server is not listening)\n",
      "Data folder: " + folder + " (does not exist)\n",
      "Database: " + folder + "/tavrin_zel.db (does not exist)\n",
      "Log: " + folder + "/zel_log.txt (does not exist)\n",
      "Last successful post: none recorded\n",
      "Last failed request: none recorded\n",
      "Waiting: unknown, there is no database\n",
  };
  for (const auto& l : lines) EXPECT_NE(r.out.find(l), std::string::npos) << l << "in:\n" << r.out;
  RunResult json = ctl({"status", "--json"});
  EXPECT_EQ(json.status, 1) << json.err;
  for (const std::string& member : std::vector<std::string>{
           "\"installed\": false", "\"local_server\": null", "\"loopback_port\": null",
        "\"data_folder\": {\n    \"path\": \"" + folder + "\",\n    \"exists\": false",
        "\"path\": \"" + folder + "/tavrin_zel.db\",\n    \"exists\": false", "\"last_failed_request\": null"})
    EXPECT_NE(json.out.find(member), std::string::npos) << member << "\nin:\n" << json.out;
  // Looking made nothing: no data folder, no registry hive.
  EXPECT_EQ(ovltest::treeOf(root()), before);
}

// What reporters named reaches the JSON form as valid JSON: quotes, backslashes and control
// characters escaped, bytes that are not UTF-8 replaced, UTF-8 kept.
TEST_F(OvlctlCli, StatusJsonEscapesTheNamesReportersGave) {
  std::filesystem::create_directories(dataFolder());
  const std::string name = "q\"b\\s\nl\x01\x7f u\xc3\xa9 bad\xff";
  {
    ovltest::SqliteWriter db(traceDb());
    ASSERT_TRUE(db.exec("create table AppInfoTbl(id INTEGER primary key autoincrement, appId TEXT unique, name TEXT, "
                        "version TEXT); create table EventTbl(id INTEGER primary key autoincrement, type INTEGER, "
                        "name TEXT, version TEXT, timestamp INTEGER, metrics INTEGER);"));
    db.rows("insert into EventTbl(type, name, version, timestamp, metrics) values(3, ?1, ?2, 1700000000, 1)", name,
            std::string("1\t0"));
    ASSERT_EQ(db.scalar("select count(*) from EventTbl"), "1");
  }
  RunResult r = ctl({"status", "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("\"name\": \"q\\\"b\\\\s\\nl\\u0001\\u007f u\xc3\xa9 bad\xef\xbf\xbd\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"version\": \"1\\t0\""), std::string::npos) << r.out;
  std::size_t controls = 0;
  for (unsigned char c : r.out) controls += c < 0x20 && c != '\n';
  EXPECT_EQ(controls, 0u) << "a raw control character in the JSON";
  EXPECT_NE(r.out.find("\"events\": 1,\n    \"actions\": 0,\n    \"applications\": ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"oldest\": 1700000000"), std::string::npos) << r.out;
  // The text form shows the same name escaped its own way.
  RunResult text = ctl({"status"});
  EXPECT_NE(text.out.find("  \"q\\\"b\\\\s\\x0al\\x01\\x7f u\xc3\xa9 bad\xff\" version \"1\\x090\": 1 events, 0 actions"),
            std::string::npos)
      << text.out;
}

TEST_F(OvlctlCli, RegistryKeysTakeSlashesAndAKeyWithoutItsBackslashesGetsAHint) {
  // Written with slashes and read back with backslashes: both spellings must lead to the same key.
  // The write is an ASSERT because the reads after it mean nothing without the value.
  ASSERT_EQ(ctl({"reg", "set", "HKLM/SOFTWARE/Test/Sub", "v", "REG_SZ", "slashes"}).status, 0);
  RunResult back = ctl({"reg", "query", "HKLM\\SOFTWARE\\Test\\Sub", "v"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, "slashes\n");
  // The root's name is also taken in lower case, here together with slashes.
  RunResult slash = ctl({"reg", "query", "hklm/SOFTWARE/Test/Sub", "v"});
  EXPECT_EQ(slash.out, "slashes\n") << slash.err;
  // What is left of an unquoted key once a shell has removed the backslashes:
  // HKLM\SOFTWARE\Test\Sub arrives as HKLMSOFTWARETestSub. The hint has to appear for short, long
  // and lowercase root names, while a key with an unknown root, such as HKXX\SOFTWARE, gets the
  // plain error in the table above.
  for (const char* eaten : {"HKLMSOFTWARETestSub", "HKEY_LOCAL_MACHINESOFTWARE", "hkcuSoftware"}) {
    SCOPED_TRACE(eaten);
    RunResult r = ctl({"reg", "query", eaten});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("were its backslashes taken by the shell? Quote the key"), std::string::npos) << r.err;
  }
  // Data after the command is data: a value named -h is a value like any other.
  ASSERT_EQ(ctl({"reg", "set", "HKLM/SOFTWARE/Test", "-h", "REG_SZ", "--help"}).status, 0);
  RunResult h = ctl({"reg", "query", "HKLM/SOFTWARE/Test", "-h"});
  EXPECT_EQ(h.status, 0) << h.err;
  // The output decides here and not the status: had "-h" been taken as a call for help, the status
  // would be 0 as well, but usage text would be printed in place of the stored "--help".
  EXPECT_EQ(h.out, "--help\n");
}
