// What a hostile local user or a hostile reporter can try against the real ovl-statsd: the admin
// interface without its token, files and links planted in the folders it writes, numbers out of
// range, big bodies and floods of them, and connections held by the dozen. Each case checks that
// the attack does no harm and that the server still serves a well-behaved client.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "peers/statsd/RateLog.h"
#include "tests/harness/loopback_client.h"
#include "tests/upload/statsd_fixture.h"
#include "upload/AES.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovltest::bin;
using ovltest::HttpResult;
using ovltest::httpRequest;
using ovltest::readFile;
using ovltest::run;
using ovltest::waitFor;

constexpr uid_t kNobody = 65534;
const std::string kKey = "0123456789abcdef";
const std::string kConfig = R"({"apps": [{"name": "M", "id": 12, "start": true, "key": "0123456789abcdef"}]})";

// A command as another user (nobody, daemon, ...), through setpriv.
using ovltest::asUser;
using ovltest::kSetpriv;

std::string bare(const std::string& timestamp, const std::string& extra = "") {
  return R"({"msg_type": "3", "app_name": "M", "app_version": "1.0", "timestamp": ")" + timestamp + "\"" + extra + "}";
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class StatsdHostile : public ovltest::StatsdTest {
 protected:
  static bool isRoot() { return ::geteuid() == 0; }

  HttpResult post(const std::string& body) { return httpRequest("POST", url() + "/v2/do", body); }
  std::string page() { return rawGet(pagePort(), authorization()); }
  // GET / on a connection of its own, with a header line when one is given; the whole answer.
  static std::string rawGet(int port, const std::string& header = "") {
    ovltest::LoopbackClient c(port);
    if (!c.connected() ||
        !c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + (header.empty() ? "" : header + "\r\n") +
                "\r\n"))
      return "";
    return c.receive(std::size_t{1} << 24);
  }
  // The strategy the server hands out now, deciphered.
  std::string strategy(int type) {
    const HttpResult r = httpRequest("GET", url() + "/v2/server_status?type=" + std::to_string(type));
    if (r.status != 200) return "status " + std::to_string(r.status);
    AesCipher aes;
    std::string plain;
    EXPECT_TRUE(decryptMsg(aes, ovltest::parseJson(r.body).get<std::string>("message"), plain, ""));
    return plain;
  }
  // A request of curl run as user: the status (0 when no answer came) and the body.
  HttpResult curlAs(const std::string& user, const std::string& method, const std::string& target,
                    const std::string& body = "", const std::vector<std::string>& headers = {}) {
    std::vector<std::string> cmd = {"/usr/bin/curl", "-s", "-m", "20", "-X", method, "-w", "\n%{http_code}"};
    if (!body.empty()) cmd.insert(cmd.end(), {"--data-binary", body});
    for (const std::string& h : headers) cmd.insert(cmd.end(), {"-H", h});
    cmd.push_back(target);
    const auto r = run(kSetpriv, asUser(user, cmd));
    HttpResult out;
    const std::size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return out;
    out.status = std::atol(r.out.c_str() + nl + 1);
    out.body = r.out.substr(0, nl);
    return out;
  }
  std::int64_t messageBytes() {
    const auto v = db().scalar(
        "SELECT coalesce(sum(length(CAST(envelope AS BLOB)) + coalesce(length(CAST(message AS BLOB)), 0)), 0) FROM messages");
    return v ? std::stoll(*v) : -1;
  }
};

}  // namespace

// --- the admin interface and the files ------------------------------------------------------

// Another local user can neither steer the server (its keys, its applications, its clock, its
// faults) nor read what it received, with no token, a wrong one, or one in the wrong place; nor
// read the token or the database from their files.
TEST_F(StatsdHostile, AdminInterfaceAnswersOnlyTheTokenAndTheFilesAreTheServersAlone) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act as another user";
  startStatsd(kConfig);
  ASSERT_EQ(post(bare("1", R"(, "secret": "what-M-did")")).status, 200);
  const std::string keys = strategy(101), apps = strategy(100), time = strategy(103);
  ASSERT_NE(keys.find(kKey), std::string::npos) << keys;

  std::string wrong = token();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::vector<std::vector<std::string>> credentials = {
      {},
      {"Authorization: Bearer " + wrong},
      {"Authorization: Bearer " + token().substr(0, 63)},
      {"Authorization: Bearer"},
      {"Authorization: Basic " + token()},
      {"Cookie: token=" + wrong},
  };
  struct Attempt {
    const char* what;
    std::string method, path, body;
  } attempts[] = {
      {"an attacker's key, M off and the clock a day ahead", "PUT", "/_admin/config",
       R"({"apps": [{"name": "M", "id": 12, "start": false, "key": "attackerkey12345"}], "time_offset": 86400})"},
      {"every message", "GET", "/_admin/messages?after=0", ""},
      {"a fault on every post", "POST", "/_admin/faults", R"({"path": "/v2/do", "status": 500, "count": 1000})"},
  };
  int tries = 0;
  for (const Attempt& a : attempts) {
    for (const auto& headers : credentials) {
      SCOPED_TRACE(std::string(a.what) + (headers.empty() ? " without a token" : " with " + headers[0].substr(0, 30)));
      const HttpResult r = curlAs("nobody", a.method, url() + a.path, a.body, headers);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "");
      ++tries;
    }
    // Root without the token is refused alike.
    EXPECT_EQ(httpRequest(a.method, url() + a.path, a.body).status, 401) << a.what;
    ++tries;
  }
  // Nothing was steered: the same strategies, no fault, and the message is there as it came.
  EXPECT_EQ(strategy(101), keys);
  EXPECT_EQ(strategy(100), apps);
  EXPECT_LE(std::stoll(ovltest::parseJson(strategy(103)).get<std::string>("server_time")),
            std::stoll(ovltest::parseJson(time).get<std::string>("server_time")) + 600);
  EXPECT_EQ(post(bare("2")).status, 200);
  EXPECT_EQ(messages(0).size(), 2u);
  // One line about them, however many came in the minute.
  EXPECT_TRUE(waitFor([&] { return statsdErr().find("admin request without the token") != std::string::npos; }));
  EXPECT_EQ(occurrences(statsdErr(), "admin request without the token"), 1u) << tries << " tries\n" << statsdErr();
  EXPECT_EQ(statsdErr().find(token()), std::string::npos);

  // Its files are root's, for root alone; nobody reads neither the token nor what was received.
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  for (const std::string& file : {dbPath(), dbPath() + "-wal", dbPath() + "-shm", tokenFile(), portFile(), pagePortFile()}) {
    struct stat st{};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    EXPECT_EQ(st.st_uid, 0u) << file;
  }
  for (const std::string& file : {tokenFile(), dbPath(), dbPath() + "-wal"}) {
    const auto r = run(kSetpriv, asUser("nobody", {"/bin/cat", file}));
    EXPECT_NE(r.status, 0) << file;
    EXPECT_EQ(r.out, "") << file;
  }

  // A new token at every start: the old one opens nothing.
  const std::string old = token();
  stopStatsd();
  startStatsd(kConfig);
  EXPECT_NE(token(), old);
  EXPECT_EQ(httpRequest("GET", url() + "/_admin/messages", "", {"Authorization: Bearer " + old}).status, 401);
  EXPECT_EQ(admin("GET", "/_admin/messages").status, 200);
}

// A folder that another user could change is no place for the files: the server names it and
// ends with status 2 before it writes or reads anything there, so what was planted does no harm.
TEST_F(StatsdHostile, FoldersOthersCanChangeAndFilesOfOthersAreRefused) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  const std::string victim = root() + "/victim";
  ovltest::writeFile(victim, "precious\n");
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    std::string plant;  // run as nobody in the folder DIR, or empty
    std::string rootPlant;  // run as root, or empty
    std::vector<std::string> args;  // DIR stands for the case's folder
    const char* error;
  } cases[] = {
      {"a folder anyone may write", 0777, 0, "ln -s VICTIM DIR/statsd.db.token", "", {"--db", "DIR/statsd.db"},
       "can be written by other users (mode 0777)"},
      {"a sticky folder, as /tmp is", 01777, 0, "ln -s VICTIM DIR/statsd.db", "", {"--db", "DIR/statsd.db"},
       "can be written by other users (mode 1777)"},
      {"a folder of another user", 0755, kNobody, "touch DIR/statsd.db", "",
       {"--db", "DIR/statsd.db"}, "belongs to user 65534, not to root or this user"},
      {"a database of another user", 0755, 0, "", "touch DIR/statsd.db && chown nobody DIR/statsd.db",
       {"--db", "DIR/statsd.db"}, "statsd.db belongs to user 65534"},
      {"a database that is a link", 0755, 0, "", "ln -s VICTIM DIR/statsd.db", {"--db", "DIR/statsd.db"},
       "statsd.db is a symbolic link"},
      {"a write-ahead log that is a link", 0755, 0, "", "ln -s VICTIM DIR/statsd.db-wal", {"--db", "DIR/statsd.db"},
       "statsd.db-wal is a symbolic link"},
      {"a folder reached through a link", 0755, 0, "", "mkdir -m 0777 DIR/open && ln -s open DIR/mine",
       {"--db", "DIR/mine/statsd.db"}, "open of DIR/mine/statsd.db can be written by other users"},
      {"a token file in a folder anyone may write", 01777, 0, "", "mkdir -m 0700 DIR/own",
       {"--db", "DIR/own/statsd.db", "--token-file", "DIR/token"}, "can be written by other users (mode 1777)"},
      {"a port file in a folder anyone may write", 01777, 0, "ln -s VICTIM DIR/port.tmp", "mkdir -m 0700 DIR/own",
       {"--db", "DIR/own/statsd.db", "--port-file", "DIR/port"}, "can be written by other users (mode 1777)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = root() + "/case" + std::to_string(++n);
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    auto fill = [&](std::string text) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"DIR", dir}, {"VICTIM", victim}})
        for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
      return text;
    };
    if (!c.plant.empty()) {
      const auto r = run(kSetpriv, asUser("nobody", {"/bin/sh", "-c", fill(c.plant)}));
      ASSERT_EQ(r.status, 0) << r.err;
    }
    if (!c.rootPlant.empty()) {
      ASSERT_EQ(run("/bin/sh", {"-c", fill(c.rootPlant)}).status, 0);
    }
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(fill(a));
    args.push_back("--exit-with-parent");
    const auto entries = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
      return names;
    };
    const auto before = entries();
    const auto r = run(bin("ovl-statsd"), args, "", 20s);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(fill(c.error)), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(readFile(victim), "precious\n");
  }
}

// Links left in a folder of its own are replaced, never written through; a database that others
// could read (of an older version) is made the server's alone.
TEST_F(StatsdHostile, LinksAtTheNamesOfItsFilesAreReplacedNotFollowed) {
  const std::string victim = root() + "/victim";
  ovltest::writeFile(victim, "precious\n");
  for (const std::string& name : {tokenFile(), tokenFile() + ".tmp", portFile() + ".tmp", pagePortFile() + ".tmp"})
    ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0) << name;
  ovltest::writeFile(dbPath(), "");
  ASSERT_EQ(::chmod(dbPath().c_str(), 0644), 0);
  startStatsd(kConfig);
  EXPECT_EQ(readFile(victim), "precious\n");
  for (const std::string& name : {dbPath(), tokenFile(), portFile(), pagePortFile()}) {
    struct stat st{};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(admin("GET", "/_admin/messages").status, 200);
}

// --- numbers from outside -------------------------------------------------------------------

// Time stamps outside 1970 to 2199 and numbers past their range are refused before anything is
// computed with them: the page of what was kept loads, and the server goes on.
TEST_F(StatsdHostile, NumbersOutOfRangeAreRefusedAndThePageStillLoads) {
  startStatsd(kConfig);
  // The attack as it came: two stamps far apart, then a page load.
  ASSERT_EQ(post(bare("1")).status, 200);
  EXPECT_EQ(post(bare("9223372036854775800")).status, 400);
  ASSERT_EQ(rawGet(pagePort()).rfind("HTTP/1.1 200 ", 0), 0u);

  auto actions = [](const std::string& count, const std::string& timestamp) {
    return R"({"msg_type": "5", "app_name": "M", "timestamp": "1", "actions": [{"key": "K", "count": ")" + count +
           R"(", "data": "", "timestamp": ")" + timestamp + "\"}]}";
  };
  AesCipher aes;
  std::string hex;
  ASSERT_TRUE(encryptMsg(aes, bare("1"), hex, kKey));
  struct Case {
    const char* what;
    std::string body;
    long status;
    const char* logged;
  } cases[] = {
      {"a stamp before 1970", bare("-1"), 400, "timestamp out of range"},
      {"a stamp in 2200", bare("7258118400"), 400, "timestamp out of range"},
      {"a stamp that is no number", bare("soon"), 400, "timestamp out of range"},
      {"a stamp with a fraction", bare("17.5"), 400, "timestamp out of range"},
      {"an action stamp far ahead", actions("1", "9223372036854775800"), 400, "action timestamp out of range"},
      {"an action count past 32 bits", actions("4294967296", "1"), 400, "action count is not a 32-bit number"},
      {"a message type past 32 bits", R"({"msg_type": "99999999999", "timestamp": "1"})", 400, "msg_type is not"},
      {"an app id past 32 bits", R"({"data_version": "2.0", "app_id": "4294967308", "data": ")" + hex + "\"}", 400,
       "app_id is not a number"},
      {"the first second", bare("0"), 200, "message"},
      {"the last second of 2199", bare("7258118399"), 200, "message"},
  };
  int kept = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(post(c.body).status, c.status);
    kept += c.status == 200;
    EXPECT_EQ(db().count("messages"), kept);
    EXPECT_TRUE(waitFor([&] { return statsdErr().find(c.logged) != std::string::npos; })) << statsdErr();
  }
  const std::string p = page();
  ASSERT_EQ(p.rfind("HTTP/1.1 200 ", 0), 0u) << p.substr(0, 300);
  EXPECT_NE(p.find("<td class=\"last\">2199-12-31 23:59:59</td>"), std::string::npos);

  // What an admin sends is checked the same way; nothing of a refused configuration is served.
  const std::string keys = strategy(101), post102 = strategy(102);
  std::string many = R"({"apps": [)";
  // About 1.4 MB of APP strategy from a configuration of about 700 kB.
  for (int i = 0; i < 2000; ++i)
    many += std::string(i ? ", " : "") + R"({"name": "App)" + std::to_string(i) + std::string(300, 'n') +
            R"(", "id": )" + std::to_string(i) + "}";
  many += "]}";
  struct AdminCase {
    const char* what;
    std::string method, path, body;
  } admins[] = {
      {"a negative period", "PUT", "/_admin/config", R"({"post": {"period": -1}})"},
      {"a period over a day", "PUT", "/_admin/config", R"({"post": {"period": 86401}})"},
      {"a period that is no number", "PUT", "/_admin/config", R"({"post": {"period": "often"}})"},
      {"a clock offset past 64 bits", "PUT", "/_admin/config", R"({"time_offset": 9223372036854775000})"},
      {"a clock before 1970", "PUT", "/_admin/config", R"({"time_offset": -9223372036854775000})"},
      {"a clock past 2199", "PUT", "/_admin/config", R"({"time_offset": 7258118400})"},
      {"an app id past 32 bits", "PUT", "/_admin/config", R"({"apps": [{"name": "M", "id": 2147483648}]})"},
      {"an APP strategy longer than a client reads", "PUT", "/_admin/config", many},
      {"a negative skip", "POST", "/_admin/faults", R"({"skip": -1, "status": 500})"},
      {"a count past its bound", "POST", "/_admin/faults", R"({"count": 10000000000, "status": 500})"},
      {"a long delay", "POST", "/_admin/faults", R"({"delay_ms": 600001})"},
      {"a negative message id", "GET", "/_admin/messages?after=-1", ""},
      {"a message id past 64 bits", "GET", "/_admin/messages?after=99999999999999999999", ""},
      {"a message id that is no number", "GET", "/_admin/messages?after=x1", ""},
  };
  for (const AdminCase& c : admins) EXPECT_EQ(admin(c.method, c.path, c.body).status, 400) << c.what;
  EXPECT_EQ(strategy(101), keys);
  EXPECT_EQ(strategy(102), post102);
  EXPECT_EQ(post(bare("5")).status, 200);
  // The largest period and offsets that are in range are taken.
  config(R"({"post": {"period": 86400}, "time_offset": 3600})");
  EXPECT_NE(strategy(102).find("\"period\": \"86400\""), std::string::npos);

  // A configuration file is held to the same ranges.
  ovltest::writeFile(root() + "/far.json", R"({"time_offset": 9223372036854775000})");
  const auto r = run(bin("ovl-statsd"), {"--config", root() + "/far.json", "--db", root() + "/other.db"}, "", 20s);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("time_offset must be a number from"), std::string::npos) << r.err;
}

// A file of an older version may hold time stamps out of range: they are counted apart and
// plotted nowhere, and the page loads at every start.
TEST_F(StatsdHostile, StoredStampsOutOfRangeShowAsSuchAndNeverCrashThePage) {
  startStatsd(kConfig);
  ASSERT_EQ(post(bare("1")).status, 200);
  stopStatsd();
  {
    ovltest::SqliteWriter w(dbPath());
    ASSERT_TRUE(w.exec(
        "INSERT INTO messages(received, bare, deciphered, msg_type, envelope, message) VALUES"
        " (1, 1, 0, '3', 'x', '{\"msg_type\": \"3\", \"app_name\": \"M\", \"app_version\": \"1.0\", \"timestamp\": \"9223372036854775800\"}'),"
        " (1, 1, 0, '4', 'x', '{\"msg_type\": \"4\", \"app_name\": \"M\", \"app_version\": \"1.0\", \"timestamp\": \"-5\"}'),"
        " (1, 1, 0, '5', 'x', '{\"msg_type\": \"5\", \"app_name\": \"M\", \"app_version\": \"1.0\"}'),"
        " (1, 1, 0, '7', 'x', '{\"msg_type\": \"7\", \"device_id\": \"d\", \"timestamp\": \"abc\"}');"
        "INSERT INTO actions(message_id, seq, key, count, data, timestamp) VALUES"
        " (4, 0, 'K', '1', '', '-9223372036854775800'), (4, 1, 'K', '1', '', '99999999999999999999');"));
  }
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start ? "after a restart" : "the first start");
    startStatsd(kConfig);
    const std::string p = page();
    ASSERT_EQ(p.rfind("HTTP/1.1 200 ", 0), 0u) << p.substr(0, 300) << statsdErr();
    EXPECT_NE(p.find("<th>Time stamp out of range</th>"), std::string::npos);
    // 3 events (one in range, two out) and 2 action rows, all out of range but the first event,
    // and after a restart the event of the first start.
    EXPECT_NE(p.find("<td class=\"events n\">" + std::to_string(3 + start) + "</td><td class=\"actions n\">2</td><td class=\"first\">1970-01-01 "
                     "00:00:01</td><td class=\"last\">1970-01-01 00:00:01</td><td class=\"outofrange n\">4</td>"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("described at not a time UTC"), std::string::npos);
    EXPECT_EQ(post(bare("1")).status, 200);
    stopStatsd();
  }
}

// --- bounds ---------------------------------------------------------------------------------

// A body past the bound is refused whole; past the store's bounds the oldest rows go, each
// deletion said with its count, so that what was posted is either kept or counted as deleted.
TEST_F(StatsdHostile, BodiesAndTheStoreStayWithinTheirBounds) {
  startStatsd("", true, {"--max-body", "65536", "--keep-rows", "20", "--keep-bytes", "1048576"});
  const auto padded = [](std::size_t size) {
    std::string body = bare("1", R"(, "pad": ")");
    body += std::string(size - body.size() - 2, 'p') + "\"}";
    return body;
  };
  EXPECT_EQ(post(padded(65537)).status, 413);
  EXPECT_EQ(db().count("messages"), 0);
  ASSERT_EQ(post(padded(65536)).status, 200);
  int posted = 1;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(post(padded(30000)).status, 200);
    ++posted;
    EXPECT_LE(db().count("messages"), 20);
    EXPECT_LE(db().count("requests"), 20);
    EXPECT_LE(messageBytes(), 1048576);
  }
  EXPECT_GT(db().count("messages"), 1);
  // Every message that is gone was said.
  const std::string err = statsdErr();
  const std::regex line("store bound: deleted the ([0-9]+) oldest messages \\(ids up to ([0-9]+)\\) with ([0-9]+) action rows");
  int deleted = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
    deleted += std::stoi((*it)[1]);
  EXPECT_EQ(deleted + db().count("messages"), posted) << err;
  EXPECT_NE(err.find("store bound: deleted the "), std::string::npos);
  EXPECT_NE(err.find(" oldest requests, to keep at most 20"), std::string::npos);
  // The oldest went, the newest stayed.
  EXPECT_EQ(db().scalar("SELECT max(id) FROM messages"), std::to_string(posted));

  // A smaller bound is kept from the start, in a file that held more.
  stopStatsd();
  startStatsd("", true, {"--keep-rows", "10"});
  EXPECT_LE(db().count("messages"), 10);
  EXPECT_NE(statsdErr().find("to keep at most 10 messages"), std::string::npos) << statsdErr();
  // The default body bound: 1 MiB.
  EXPECT_EQ(post(padded(1 << 20)).status, 200);
  EXPECT_EQ(post(padded((1 << 20) + 1)).status, 413);
  EXPECT_EQ(ovltest::run(bin("ovl-statsd"), {"--max-body", "1048576", "--keep-bytes", "1048576"}).status, 2);
}

// Lines about bad input come once a minute for each kind, however many there are.
TEST_F(StatsdHostile, LinesAboutBadInputAreBoundedAndGoodRequestsStillLogged) {
  startStatsd();
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(post("not json " + std::to_string(i)).status, 400);
    EXPECT_EQ(httpRequest("GET", url() + "/nowhere/" + std::to_string(i)).status, 404);
  }
  ASSERT_EQ(post(bare("1")).status, 200);
  ASSERT_TRUE(waitFor([&] { return statsdErr().find("message 1 (bare)") != std::string::npos; }));
  const std::string err = statsdErr();
  EXPECT_EQ(occurrences(err, "body is not JSON"), 1u) << err;
  EXPECT_EQ(occurrences(err, "-> 404"), 1u) << err;
  // The sums of what was held back come when the server stops, at the latest.
  stopStatsd();
  EXPECT_NE(statsdErr().find("ovl-statsd: 400 body is not JSON: <unspecified file>(N): expected 'null': (39 more like "
                             "this in the last minute)\n"),
            std::string::npos)
      << statsdErr();
  EXPECT_NE(statsdErr().find("ovl-statsd: 404 not found: (39 more like this in the last minute)\n"), std::string::npos);
}

TEST(StatsdRateLog, WritesTheFirstOfAKindAMinuteAndSumsUpTheRest) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    statsd::RateLog log(out);
    const auto t0 = statsd::RateLog::Clock::time_point{} + std::chrono::hours(1);
    for (int i = 0; i < 5; ++i) log.write("bad", "bad input " + std::to_string(i), t0 + std::chrono::seconds(i * 10));
    log.write("other", "another kind", t0 + 5s);
    log.flush(t0 + 59s);
    log.flush(t0 + 61s);
    log.write("bad", "bad input again", t0 + 62s);
    log.write("bad", "bad input held", t0 + 63s);
    log.flush(t0 + 70s, true);
  }
  std::fclose(out);
  const std::string written(text, size);
  std::free(text);
  EXPECT_EQ(written,
            "ovl-statsd: bad input 0\n"
            "ovl-statsd: another kind\n"
            "ovl-statsd: bad: (4 more like this in the last minute)\n"
            "ovl-statsd: bad input again\n"
            "ovl-statsd: bad: (1 more like this in the last minute)\n");
}

// --- connections ----------------------------------------------------------------------------

// One local user holding every connection it can get keeps nobody else out: it gets its share
// and the rest are refused, with one line a minute for each peer.
TEST_F(StatsdHostile, ConnectionsAreSharedByPeer) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act as another user";
  startStatsd("", true, {"--max-connections", "6", "--max-connections-per-peer", "3"});
  // nobody opens a dozen connections to each listener and holds them.
  const std::string hold =
      "for p in \"$@\"; do for i in 1 2 3 4 5 6 7 8 9 10 11 12; do exec {fd}<>/dev/tcp/127.0.0.1/$p; done; done;"
      " echo ready; exec sleep 30";
  ovltest::Process holder(kSetpriv, asUser("nobody", {"/bin/bash", "-c", hold, "hold", std::to_string(port()),
                                                            std::to_string(pagePort())}));
  ASSERT_TRUE(waitFor([&] { return holder.out().find("ready") != std::string::npos; }, 20s)) << holder.err();
  ASSERT_TRUE(waitFor([&] {
    const std::string err = statsdErr();
    return err.find("statistics connection refused: user 65534 at 127.0.0.1 holds 3 connections, its share") !=
               std::string::npos &&
           err.find("page connection refused: user 65534 at 127.0.0.1 holds 4 connections, its share") != std::string::npos;
  })) << statsdErr();
  // Others are served on both listeners.
  EXPECT_EQ(post(bare("1")).status, 200);
  EXPECT_EQ(rawGet(pagePort()).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(curlAs("daemon", "POST", url() + "/v2/do", bare("2")).status, 200);
  // With the bound of all reached (nobody's 3 and root's 3), a third user is refused until one goes.
  std::vector<std::unique_ptr<ovltest::LoopbackClient>> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(std::make_unique<ovltest::LoopbackClient>(port()));
  ASSERT_TRUE(waitFor([&] { return curlAs("daemon", "POST", url() + "/v2/do", bare("3")).status == 0; }));
  EXPECT_TRUE(waitFor([&] { return statsdErr().find("connection refused: 6 connections open") != std::string::npos; }));
  mine.clear();
  EXPECT_TRUE(waitFor([&] { return curlAs("daemon", "POST", url() + "/v2/do", bare("4")).status == 200; }));
  // One refusal line per peer and listener in the minute, though nine and eight were refused.
  EXPECT_EQ(occurrences(statsdErr(), "statistics connection refused: user 65534"), 1u) << statsdErr();
  EXPECT_EQ(occurrences(statsdErr(), "page connection refused: user 65534"), 1u) << statsdErr();
}

// Users holding every connection they may leave the reserve to root, which is held to no peer's
// share: the service's uploads still get through.
TEST_F(StatsdHostile, RootKeepsItsReserveWhenEveryUserHoldsItsShare) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act as other users";
  startStatsd("", true,
              {"--max-connections", "12", "--max-connections-per-peer", "2", "--root-reserve", "4"});
  // Four users of two connections each take all the others may hold.
  const std::string hold = "for i in 1 2; do exec {fd}<>/dev/tcp/127.0.0.1/$1; done; echo ready; exec sleep 30";
  std::vector<std::unique_ptr<ovltest::Process>> holders;
  for (int uid = 60001; uid <= 60004; ++uid) {
    holders.push_back(std::make_unique<ovltest::Process>(
        kSetpriv, asUser(std::to_string(uid), {"/bin/bash", "-c", hold, "hold", std::to_string(port())})));
    ASSERT_TRUE(waitFor([&] { return holders.back()->out().find("ready") != std::string::npos; }, 20s))
        << holders.back()->err();
  }
  // A fifth user is refused once the server has taken them all in.
  ASSERT_TRUE(waitFor([&] { return curlAs("daemon", "POST", url() + "/v2/do", bare("1")).status == 0; }));
  EXPECT_TRUE(waitFor([&] {
    return statsdErr().find("statistics connection refused: 8 connections open") != std::string::npos;
  })) << statsdErr();
  // Root holds three, past a peer's share, and its fourth posts.
  std::vector<std::unique_ptr<ovltest::LoopbackClient>> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(std::make_unique<ovltest::LoopbackClient>(port()));
  EXPECT_EQ(post(bare("2")).status, 200);
  EXPECT_EQ(occurrences(statsdErr(), "refused for user 0"), 0u) << statsdErr();
  EXPECT_EQ(occurrences(statsdErr(), "connection refused: user 0 "), 0u) << statsdErr();
}

// A connection that sends nothing, or half a request, is closed after the idle time, and its
// place is free again.
TEST_F(StatsdHostile, IdleConnectionsAreClosed) {
  startStatsd("", true, {"--max-connections", "1", "--idle-seconds", "2"});
  for (const char* start : {"", "POST /v2/do HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"msg"}) {
    SCOPED_TRACE(*start ? "half a request" : "nothing");
    ovltest::LoopbackClient idle(port());
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(idle.send(start));
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_TRUE(waitFor([&] { return post(bare("1")).status == 200; }));
  }
}

// --- the admin client ------------------------------------------------------------------------

// ovlctl reads the token from the server's file and sends it to a listener of root's or its
// caller's only.
TEST_F(StatsdHostile, OvlctlSendsTheTokenToNoListenerOfAnotherUser) {
  if (!isRoot()) GTEST_SKIP() << "needs root to act as another user";
  startStatsd();
  ASSERT_EQ(post(bare("1")).status, 200);
  auto ctl = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"statsd", "messages"};
    all.insert(all.end(), args.begin(), args.end());
    return run(bin("ovlctl"), all, "", 60s, {{"OVL_ROOT", root()}});
  };
  // The default file: statsd.db.token in OVL_ROOT.
  auto r = ctl({"--port", std::to_string(port())});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 2), "1 ");

  // nobody's own ovl-statsd, on a port the client is sent to, gets nothing: not even a request.
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  const std::string mine = root() + "/nobody";
  fs::create_directories(mine);
  ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
  ovltest::Process other(kSetpriv, asUser("nobody", {bin("ovl-statsd"), "--admin", "--db", mine + "/statsd.db",
                                                           "--port-file", mine + "/port", "--exit-with-parent"}));
  ASSERT_TRUE(waitFor([&] { return !readFile(mine + "/port").empty() || !other.running(); }, 20s)) << other.err();
  const std::string otherPort = std::to_string(std::stoi(readFile(mine + "/port")));
  r = ctl({"--port", otherPort});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("belongs to user 65534, neither root nor you; the token is not sent"), std::string::npos) << r.err;
  EXPECT_EQ(other.stop(), 0);
  EXPECT_EQ(ovltest::SqliteReader(mine + "/statsd.db").count("requests"), 0);
  EXPECT_EQ(other.err().find("GET /_admin"), std::string::npos) << other.err();

  // No token file, a link in its place, and the token of an earlier start.
  r = ctl({"--port", std::to_string(port()), "--token-file", root() + "/none"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot read the admin token from " + root() + "/none"), std::string::npos) << r.err;
  ASSERT_EQ(::symlink(tokenFile().c_str(), (root() + "/link").c_str()), 0);
  r = ctl({"--port", std::to_string(port()), "--token-file", root() + "/link"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot read the admin token"), std::string::npos) << r.err;
  ASSERT_EQ(::rename(tokenFile().c_str(), (root() + "/old.token").c_str()), 0);
  stopStatsd();
  startStatsd();
  r = ctl({"--port", std::to_string(port()), "--token-file", root() + "/old.token"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the server refused the admin token (401)"), std::string::npos) << r.err;
}
