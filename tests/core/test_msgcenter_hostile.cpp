// What another local user can try against the real ovl-msgcenter, and what it comes to now: admin
// calls refused (nothing pushed, dropped or changed, the port kept), fault calls only on a program
// started with --faults, a log and a record that stay under their bounds whatever is sent, files
// never written through planted links, a share of the connections per user, idle connections
// closed, and the well-behaved clients served throughout.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>

#include "tests/core/peer_fixture.h"

namespace {

namespace fs = std::filesystem;
using BXNClient::MsgCenter;
using namespace std::chrono_literals;

constexpr unsigned kNobody = 65534;

// The hostile user's tools, run as nobody (or daemon): each mode prints what it saw.
const char* kTool = R"(
import errno, json, select, socket, sys, time
mode, port = sys.argv[1], int(sys.argv[2])
def conn():
    return socket.create_connection(('127.0.0.1', port))
def ended(s, wait):
    r, _, _ = select.select([s], [], [], wait)
    if not r: return False
    try:
        while True:
            if not s.recv(65536): return True
            r, _, _ = select.select([s], [], [], 0)
            if not r: return False
    except OSError:
        return True
if mode == 'garbage':  # connections one after another, each sending a line that is no document
    n, closed = int(sys.argv[3]), 0
    for i in range(n):
        s = conn(); s.sendall(b'garbage\n'); closed += ended(s, 10); s.close()
    print(closed, flush=True)
elif mode == 'hold':  # n connections held, each logged in: prints how many the server answered
    held = []
    for i in range(int(sys.argv[3])):
        s, got = conn(), b''
        try:
            s.sendall(b'{"msgtype":"102","guid":"g","appclientid":"hog","appuserid":"u"}')
            while b'"301"' not in got:
                d = s.recv(65536)
                if not d: break
                got += d
        except OSError:  # a refused connection may be reset
            pass
        if b'"301"' in got: held.append(s)
        else: s.close()
    print(len(held), flush=True)
    time.sleep(300)
elif mode == 'bind':  # takes the port, if it can
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(('127.0.0.1', port)); s.listen(); print('bound')
    except OSError as e:
        print(errno.errorcode[e.errno])
elif mode == 'send':  # a file's bytes, then a login whose answer says all before it was taken
    s = conn(); s.sendall(open(sys.argv[3], 'rb').read())
    client = sys.argv[4] if len(sys.argv) > 4 else 'last'
    s.sendall(json.dumps({'msgtype': '102', 'guid': 'g', 'appclientid': client, 'appuserid': 'u'}).encode())
    got = b''
    while b'"301"' not in got:
        d = s.recv(65536)
        if not d: break
        got += d
    print('answered' if b'"301"' in got else 'closed', flush=True)
elif mode == 'idle':  # silent, dribbling an unfinished document, one document then silent, and
    # busy: a document every few tenths of a second; says which the server closed once the first
    # three are, and a second later
    silent, dribble, once, busy = conn(), conn(), conn(), conn()
    doc = b'{"msgtype":"109","result":"0","msgid":"m"}'
    dribble.sendall(b'{"msgtype":'); once.sendall(doc)
    names = {silent: 'silent', dribble: 'dribble', once: 'once', busy: 'busy'}
    open_, end, after = set(names), time.time() + 60, None
    while time.time() < end and (after is None or time.time() < after):
        for s in list(open_):
            if ended(s, 0): print('closed', names[s], flush=True); open_.discard(s)
        if after is None and not open_ & {silent, dribble, once}: after = time.time() + 1
        for s, data in ((dribble, b' '), (busy, doc)):
            try: s.sendall(data)
            except OSError: pass
        time.sleep(0.2)
    for s in open_: print('open', names[s], flush=True)
)";

class MsgCenterHostile : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);  // a machine's folders are open to its users
    ovltest::writeFile(tool(), kTool);
    ::chmod(tool().c_str(), 0644);
  }
  std::string tool() const { return root() + "/tool.py"; }
  ovltest::RunResult runAs(const char* user, std::vector<std::string> cmd) {
    return ovltest::run(ovltest::kSetpriv, ovltest::asUser(user, cmd), "", 120s);
  }
  ovltest::RunResult toolAs(const char* user, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", tool()});
    return runAs(user, args);
  }
  std::unique_ptr<ovltest::Process> toolInBackground(const char* user, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", tool()});
    return std::make_unique<ovltest::Process>(ovltest::kSetpriv, ovltest::asUser(user, args));
  }
  std::string portText() const { return std::to_string(port_); }
  std::string endpoint() const { return root() + "/com/" + ovl::com::formatGuid(BXNClient::CLSID_VORIConnect) + ".sock"; }

  // The log's lines that hold text.
  static std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
};

}  // namespace

TEST_F(MsgCenterHostile, AdminCallsOfAnotherUserAreRefusedAndSteerNothing) {
  registerPeer();
  startPeer();
  TestCenter zel("ZEL", "3.0.0.1", "root-user", fast());
  zel.start();
  ASSERT_TRUE(zel.waitOnline());
  const int pid = peerPid();
  const std::vector<std::vector<std::string>> calls = {
      {"push", "ZEL", "105", "x"}, {"drop"}, {"mode", "login", "202"}, {"fault", "", "stop-listening"},
      {"clients"}, {"pid"}};
  // As installed, nobody does not get to the class at all; with its socket opened to every user
  // (as a careless folder might), each call is still refused by who makes it.
  for (const char* variant : {"as installed", "socket opened"}) {
    SCOPED_TRACE(variant);
    struct stat st{};
    ASSERT_EQ(::stat(endpoint().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    if (std::string(variant) == "as installed") {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      ASSERT_EQ(::chmod(endpoint().c_str(), 0666), 0);
    }
    for (auto call : calls) {
      SCOPED_TRACE(call[0]);
      call.insert(call.begin(), {ovltest::bin("ovlctl"), "msgcenter"});
      auto r = runAs("nobody", call);
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find("access denied (0x80070005): the admin calls are for root"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  // Nothing reached the client, it was never dropped, the login answers are unchanged, the program
  // that was started by root still holds the port and no second one was started.
  EXPECT_TRUE(zel.server().empty());
  EXPECT_EQ(zel.statuses(), (std::vector<int>{4, 1}));
  TestCenter late("late", "1.0.0.0", "u2", fast());
  late.start();
  EXPECT_TRUE(late.waitOnline()) << "a login is still answered 301";
  EXPECT_EQ(trimmed(toolAs("nobody", {"bind", portText()}).out), "EADDRINUSE");
  EXPECT_EQ(peerPid(), pid);
  EXPECT_EQ(push("ZEL", 105, "root's push"), 1) << "root administers as before";
  ASSERT_TRUE(ovltest::waitFor([&] { return zel.server().size() == 1; }));
  late.stop();
  zel.stop();
  stopPeer();
  // The calls that got through the opened socket are said once, then counted.
  const std::string log = peerLog();
  EXPECT_EQ(linesWith(log, "admin call of user 65534").size(), 1u) << log;
  EXPECT_EQ(linesWith(log, "admin calls of user 65534 refused (5 more like this in the last minute)").size(), 1u) << log;
}

TEST_F(MsgCenterHostile, AnAdminGroupMayAdministerAndNoOtherUser) {
  registerPeer({"--faults", "--admin-group", "nogroup"});
  startPeer({"--admin-group", "nogroup"});
  struct stat st{};
  ASSERT_EQ(::stat(endpoint().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(kNobody));
  struct Case {
    const char* user;
    int status;
    const char* err;
  };
  for (const Case& c : {Case{"nobody", 0, ""}, Case{"daemon", 2, "access denied (0x80070005)"}}) {
    SCOPED_TRACE(c.user);
    auto r = runAs(c.user, {ovltest::bin("ovlctl"), "msgcenter", "pid"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(trimmed(r.out), std::to_string(peerPid()));
    }
  }
  auto bad = ovltest::run(ovltest::bin("ovl-msgcenter"), {"-RegServer", "--admin-group", "no-such-group-here"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--admin-group: no group 'no-such-group-here'"), std::string::npos) << bad.err;
}

TEST_F(MsgCenterHostile, FaultCallsExistOnlyWithFaults) {
  registerPeer({});
  TestCenter c("demo", "1.0.0.0", "user1", fast());
  c.start();
  ASSERT_TRUE(c.waitOnline());
  for (const std::vector<std::string>& f :
       {std::vector<std::string>{"", "stop-listening"}, {"demo", "drop"}, {"demo", "garbage"}}) {
    SCOPED_TRACE(f[1]);
    auto r = ovltest::run(ovltest::bin("ovlctl"), {"msgcenter", "fault", f[0], f[1]});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.err.find("fault calls are off (0x80070032): ovl-msgcenter was started without --faults"),
              std::string::npos)
        << r.err;
  }
  // The other admin calls are there for root, and the client was never touched.
  auto pushed = ovltest::run(ovltest::bin("ovlctl"), {"msgcenter", "push", "demo", "105", "still here"});
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  ASSERT_TRUE(ovltest::waitFor([&] { return c.server().size() == 1; }));
  EXPECT_EQ(c.server()[0], "still here");
  EXPECT_EQ(c.statuses(), (std::vector<int>{4, 1}));
}

TEST_F(MsgCenterHostile, AFloodOfBadInputLeavesALogOfAFewBoundedLines) {
  startPeer();
  // Three hundred connections of input that is no document, then a client that sends 2 MiB of
  // documents and logs in with an id that is long and carries a line break and a control character.
  const int floods = 300;
  auto garbage = toolAs("nobody", {"garbage", portText(), std::to_string(floods)});
  ASSERT_EQ(trimmed(garbage.out), std::to_string(floods)) << garbage.err;
  const std::string longId = "\nFAKE LINE\x01" + std::string(8000, 'i');
  std::string docs;
  for (int i = 0; i < 1000; ++i)
    docs += R"({"version":"3.0","msgtype":"109","result":"0","msgid":")" + std::to_string(i) + R"(","pad":")" +
            std::string(2000, 'p') + "\"}";
  const std::string input = root() + "/docs.json";
  ovltest::writeFile(input, docs);
  ::chmod(input.c_str(), 0644);
  EXPECT_EQ(trimmed(toolAs("nobody", {"send", portText(), input, longId}).out), "answered");
  EXPECT_TRUE(ovltest::waitFor([&] { return !linesWith(peerLog(), "(client \"?FAKE LINE?iiii").empty(); }));
  stopPeer();

  const std::string log = peerLog();
  EXPECT_LT(log.size(), 4096u) << "for " << docs.size() + floods * 8 << " bytes of input:\n" << log;
  EXPECT_EQ(linesWith(log, ": input that is not a document; closed after 0 documents").size(), 1u) << log;
  EXPECT_EQ(linesWith(log, "connections closed: input that is not a document (" + std::to_string(floods - 1) +
                               " more like this in the last minute)")
                .size(),
            1u)
      << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 420u) << line.substr(0, 200);
    EXPECT_EQ(line.rfind("FAKE", 0), std::string::npos) << "a line break of the client's became a log line";
    EXPECT_EQ(line.find('\x01'), std::string::npos);
  }
  // The long client id's connection: one line, cut.
  auto closes = linesWith(log, "(client \"?FAKE LINE?iiii");
  ASSERT_EQ(closes.size(), 1u) << log;
  EXPECT_NE(closes[0].find("..."), std::string::npos);
}

TEST_F(MsgCenterHostile, TheRecordKeepsItsNewestRecordsUnderItsBoundAndCountsTheRest) {
  // A link planted where the older generation goes is replaced, never written through.
  const std::string dir = root() + "/msgcenter", victim = root() + "/victim";
  fs::create_directories(dir);
  ovltest::writeFile(victim, "precious");
  fs::create_symlink(victim, dir + "/received.jsonl.1");
  startPeer({"--record-limit", "1"});
  const int total = 3000;
  std::string docs;
  for (int i = 0; i < total; ++i)
    docs += R"({"msgtype":"109","seq":")" + std::to_string(i) + R"(","pad":")" + std::string(1000, 'p') + "\"}";
  const std::string input = root() + "/docs.json";
  ovltest::writeFile(input, docs);
  ::chmod(input.c_str(), 0644);
  EXPECT_EQ(trimmed(toolAs("nobody", {"send", portText(), input}).out), "answered");

  // Both generations together are under the bound, private, and hold an unbroken run of the
  // newest records, the last one included.
  std::uintmax_t size = 0;
  std::vector<int> seqs;
  bool last = false;
  for (const std::string name : {"received.jsonl.1", "received.jsonl"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size += static_cast<std::uintmax_t>(st.st_size);
    std::istringstream lines(ovltest::readFile(path));
    for (std::string line; std::getline(lines, line);) {
      boost::property_tree::ptree rec, doc;
      std::istringstream l(line);
      boost::property_tree::read_json(l, rec);
      std::istringstream d(rec.get<std::string>("text"));
      boost::property_tree::read_json(d, doc);
      if (doc.get<std::string>("appclientid", "") == "last") last = true;
      else seqs.push_back(doc.get<int>("seq"));
    }
  }
  EXPECT_EQ(ovltest::readFile(victim), "precious");
  EXPECT_LE(size, 1u << 20);
  EXPECT_TRUE(last);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.back(), total - 1);
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "a gap at " << i;
  EXPECT_GT(seqs.size(), 300u) << "the newest half of the bound at least";

  // Every record that went is counted in the log.
  stopPeer();
  const std::string log = peerLog();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(received\.jsonl: ([0-9]+) older records dropped since the start)")))
      << log;
  EXPECT_EQ(std::stoi(m[1].str()), total - static_cast<int>(seqs.size())) << log;
  EXPECT_EQ(linesWith(log, "records were dropped").size(), 1u) << log;
}

TEST_F(MsgCenterHostile, PlantedLinksAndForeignFoldersAreNeverWrittenThrough) {
  const std::string dir = root() + "/msgcenter", victim = root() + "/victim";
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool starts;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"record", [&] { fs::create_symlink(victim, dir + "/received.jsonl"); }, false, "it is a symlink; not started"},
      {"pid file", [&] { fs::create_symlink(victim, dir + "/ovl-msgcenter.pid"); }, true, ""},
      {"folder of another user", [&] { ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0); }, false,
       "is not a folder of this user's that only it may write; not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    ovltest::writeFile(victim, "precious");
    c.plant();
    ovltest::Process peer(ovltest::bin("ovl-msgcenter"), {"--lifetime", "300"});
    if (c.starts) {
      ASSERT_TRUE(ovltest::waitFor([&] { return peerPid() == peer.pid(); })) << peer.err();
      struct stat st{};
      ASSERT_EQ(::lstat(pidFile().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(peer.stop(), 0);
    } else {
      EXPECT_EQ(peer.wait(), 1);
      EXPECT_NE(peer.err().find(c.says), std::string::npos) << peer.err();
    }
    EXPECT_EQ(ovltest::readFile(victim), "precious");
  }
}

TEST_F(MsgCenterHostile, OneUserGetsItsShareOfTheConnectionsAndTheOthersAreServed) {
  registerPeer();
  startPeer();
  // nobody asks for more than all there are: it keeps its share, refused beyond it (an answered
  // login tells a connection that was taken from one that was closed).
  auto hog = toolInBackground("nobody", {"hold", portText(), "300"});
  ASSERT_TRUE(ovltest::waitFor([&] { return !hog->out().empty(); }, 60s)) << hog->err();
  EXPECT_EQ(trimmed(hog->out()), "32");
  // Another user, and root's client, are served meanwhile.
  auto other = toolInBackground("daemon", {"hold", portText(), "10"});
  ASSERT_TRUE(ovltest::waitFor([&] { return !other->out().empty(); }, 60s)) << other->err();
  EXPECT_EQ(trimmed(other->out()), "10");
  TestCenter c("ZEL", "3.0.0.1", "root-user", fast());
  c.start();
  EXPECT_TRUE(c.waitOnline());
  EXPECT_EQ(push("ZEL", 105, "served"), 1);
  EXPECT_TRUE(ovltest::waitFor([&] { return c.server().size() == 1; }));
  c.stop();
  hog.reset();
  other.reset();
  stopPeer();
  // nobody's refusals: said once, then counted; nobody else was refused.
  const std::string log = peerLog();
  EXPECT_EQ(linesWith(log, "connection of user 65534 refused: its share of 32 connections is taken").size(), 1u) << log;
  EXPECT_EQ(linesWith(log, "connections of user 65534 refused (267 more like this in the last minute)").size(), 1u) << log;
  EXPECT_EQ(linesWith(log, " refused").size(), 2u) << log;
}

TEST_F(MsgCenterHostile, ConnectionsThatNeverLogInAreClosedWhenIdleAndALoggedInClientStays) {
  registerPeer();
  startPeer({"--idle-timeout", "2"});
  TestCenter c("ZEL", "3.0.0.1", "root-user", fast());
  c.start();
  ASSERT_TRUE(c.waitOnline());
  // Silent, dribbling an unfinished document, and silent after one document: each closed in turn;
  // the one that sends documents all along, connected with them, is not.
  auto idle = toolAs("nobody", {"idle", portText()});
  for (const char* name : {"closed silent", "closed dribble", "closed once", "open busy"})
    EXPECT_NE(idle.out.find(name), std::string::npos) << name << "\n" << idle.out;
  // The logged-in client, silent since its login (before the others came), stays.
  EXPECT_EQ(c.statuses(), (std::vector<int>{4, 1}));
  EXPECT_EQ(push("ZEL", 105, "still served"), 1);
  EXPECT_TRUE(ovltest::waitFor([&] { return c.server().size() == 1; }));
  c.stop();
  stopPeer();
  const std::string log = peerLog();
  auto closes = linesWith(log, ": no document and no login within the idle time: ");
  ASSERT_EQ(closes.size(), 1u) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(closes[0], m, std::regex(R"(idle time: ([0-9]+) s;)"))) << closes[0];
  EXPECT_GE(std::stoi(m[1].str()), 2);
  EXPECT_EQ(linesWith(log, "within the idle time (2 more like this in the last minute)").size(), 1u) << log;
}

TEST_F(MsgCenterHostile, SystemdIsToldReadyOnlyOnceThePortAndTheClassAreServed) {
  // systemd's notification socket, as a unit of Type=notify gets it.
  const std::string path = root() + "/notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ovltest::Process peer(ovltest::bin("ovl-msgcenter"), {"--lifetime", "300"}, {{"NOTIFY_SOCKET", path}});
  char buf[256] = {};
  const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  // At the notice, the port takes connections and the class has its endpoint.
  const bool endpointThere = fs::exists(endpoint());
  auto bind = toolAs("nobody", {"bind", portText()});
  ::close(fd);
  ASSERT_GT(n, 0) << peer.err();
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "READY=1\nMAINPID=" + std::to_string(peer.pid()));
  EXPECT_TRUE(endpointThere);
  EXPECT_EQ(trimmed(bind.out), "EADDRINUSE");
  EXPECT_EQ(peer.stop(), 0);
}

TEST_F(MsgCenterHostile, OptionsOutOfRangeAreRefusedBeforeAnythingIsRegistered) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--connections-per-user", "0"}, "--connections-per-user takes a number from 1 to 65536"},
      {{"--idle-timeout", "-5"}, "--idle-timeout takes a number from 1 to 86400"},
      {{"--record-limit", "99999999999"}, "--record-limit takes a number from 1 to 4096"},
      {{"--max-connections"}, "--max-connections takes a number from 1 to 65536"},
      {{"--root-reserve", "-1"}, "--root-reserve takes a number from 0 to 65535"},
      {{"--root-reserve", "256"}, "--root-reserve must be less than --max-connections (256)"},
      {{"--root-reserve", "8", "--max-connections", "8"}, "--root-reserve must be less than --max-connections (8)"},
      {{"--fault"}, "unknown option '--fault'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    for (bool registering : {true, false}) {
      std::vector<std::string> args = c.args;
      if (registering) args.insert(args.begin(), "-RegServer");
      auto r = ovltest::run(ovltest::bin("ovl-msgcenter"), args);
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(BXNClient::kVoriProgIdW, &clsid), CO_E_CLASSSTRING) << "nothing was registered";
}

namespace {

struct ReserveCase {
  const char* name;
  std::vector<std::string> options;
  int users;                       // each asks for more than its share, one after another
  int ask;                         // connections each of them asks for
  std::vector<std::string> held;   // what each got
  std::size_t othersBound;         // the connections the users got together
  int rootAsks, rootGets;          // root's own, beside its service's client
};

void PrintTo(const ReserveCase& c, std::ostream* os) { *os << c.name; }

class MsgCenterRootReserve : public MsgCenterHostile, public ::testing::WithParamInterface<ReserveCase> {};

}  // namespace

// However many users take their shares, the reserve stays root's: root takes more than a user's
// share, and the root service's client still connects and logs in.
TEST_P(MsgCenterRootReserve, UsersHoldingEveryShareLeaveRootItsReserve) {
  const ReserveCase& c = GetParam();
  registerPeer();
  startPeer(c.options);
  std::vector<std::unique_ptr<ovltest::Process>> hogs;
  std::vector<std::string> held;
  for (int i = 0; i < c.users; ++i) {
    const std::string uid = std::to_string(60001 + i);
    hogs.push_back(toolInBackground(uid.c_str(), {"hold", portText(), std::to_string(c.ask)}));
    ASSERT_TRUE(ovltest::waitFor([&] { return !hogs.back()->out().empty(); }, 60s)) << hogs.back()->err();
    held.push_back(trimmed(hogs.back()->out()));
  }
  EXPECT_EQ(held, c.held);
  auto rootHold = toolInBackground("root", {"hold", portText(), std::to_string(c.rootAsks)});
  ASSERT_TRUE(ovltest::waitFor([&] { return !rootHold->out().empty(); }, 60s)) << rootHold->err();
  EXPECT_EQ(trimmed(rootHold->out()), std::to_string(c.rootGets));
  // The root service's client, through the client library, is online beside them all.
  TestCenter center("ZEL", "3.0.0.1", "root-user", fast());
  center.start();
  EXPECT_TRUE(center.waitOnline());
  center.stop();
  stopPeer();
  // The last user was refused for the server's bound, not for its share; root never was.
  const std::string log = peerLog();
  EXPECT_EQ(linesWith(log, "connection of user " + std::to_string(60000 + c.users) + " refused: " +
                               std::to_string(c.othersBound) + " clients already")
                .size(),
            1u)
      << log;
  EXPECT_EQ(linesWith(log, "of user 0 refused").size(), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Shares, MsgCenterRootReserve,
    ::testing::Values(
        // The defaults: 256 connections, 32 a user, a quarter kept for root. Eight users would hold all.
        ReserveCase{"Defaults", {}, 8, 40, {"32", "32", "32", "32", "32", "32", "0", "0"}, 192, 40, 40},
        // A reserve of its own: the users stop at 11 of 16, and root gets the rest (4 and its client).
        ReserveCase{"Told",
                    {"--max-connections", "16", "--connections-per-user", "4", "--root-reserve", "5"},
                    4, 6, {"4", "4", "3", "0"}, 11, 4, 4}),
    [](const ::testing::TestParamInfo<ReserveCase>& info) { return std::string(info.param.name); });
