#include "peers/msgcenter/Server.h"

#include <optional>
#include <utility>  // before Asio: its coroutine header needs std::exchange

#include <boost/asio.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/core/MessageFramer.h"
#include "platform/core/loopback.h"
#include "platform/core/sockets.h"
#include "platform/core/threads.h"
#include "platform/core/usershare.h"

namespace msgcenter {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::property_tree::ptree;
using Fields = std::vector<std::pair<const char*, std::string>>;

constexpr auto kAdminWait = std::chrono::seconds(10);
constexpr int kDefaultLateMs = 6000;  // past the client's 5-second wait
constexpr std::size_t kSplitPiece = 5;
constexpr auto kSplitGap = std::chrono::milliseconds(20);
constexpr long kUnknownUser = -1;  // a client whose owner the kernel's tables did not tell

std::string userText(long uid) { return uid == kUnknownUser ? "an unknown user" : "user " + std::to_string(uid); }

// This side's own Base64, so that the client's codec is checked against another implementation.
std::string base64(const std::string& in) {
  // Three bytes become four digits of 6 bits; a rest of one or two bytes is padded with '='.
  // "denied" (6 bytes) gives "ZGVuaWVk" with no padding, "retry" (5 bytes) gives "cmV0cnk=", and
  // an empty input gives an empty text.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Builds a flat JSON object in the order of the fields; values are written as strings, so msgtype
// goes out quoted. The '\0' separator keeps a dot in a key from being taken as a path into a
// nested object.
std::string document(const Fields& fields) {
  ptree t;
  for (const auto& [key, value] : fields) t.put(ptree::path_type(key, '\0'), value);
  std::ostringstream out;
  boost::property_tree::write_json(out, t, true);
  return out.str();
}

// A list of answers taken in turn; the last one stays.
struct Answers {
  // Must never be empty, since take() reads the front unchecked. The Impl constructor puts one
  // entry in, take() leaves the last one, and Server::mode() installs only lists with at least one
  // item.
  std::deque<std::string> list;
  std::string take() {
    std::string a = list.front();
    if (list.size() > 1) list.pop_front();
    return a;
  }
};

struct Conn {
  Conn(asio::io_context& io, const Limits& l) : socket(io), idle(io), framer(l.maxPending, l.maxDepth) {}
  int id = 0;
  long uid = kUnknownUser;
  tcp::socket socket;
  asio::steady_timer idle;
  std::chrono::steady_clock::time_point lastDocument;
  unsigned long documents = 0;
  ovl::platform::MessageFramer framer;
  char buf[4096];
  std::deque<std::string> out;
  std::size_t queued = 0;
  bool writing = false;
  bool reading = true;
  bool readPending = false;
  std::string held;  // read while told to stop reading: handled when reading resumes
  bool closed = false;
  long dropAfter = -1;
  bool loggedIn = false;
  std::string clientId, userId, guid;
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace

struct Server::Impl {
  Impl(Log& lg, Record* rec, const Limits& l) : limits(l), log(lg), record(rec), acceptor(io), logTimer(io) {
    login.list = {"301"};
    sends.list = {"0"};
  }

  Limits limits;
  Log& log;
  Record* record;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  asio::steady_timer logTimer;
  std::thread thread;
  std::map<int, ConnPtr> conns;
  ovl::platform::UserShares shares;  // open connections by owner
  int nextId = 1;
  long counter = 0;
  std::uint16_t port = 0;
  bool listening = false;
  Answers login, sends;
  std::atomic<bool> stopped{false};

  // Runs f on the I/O thread and returns its result.
  template <class F>
  auto onIo(F f) -> decltype(f()) {
    using R = decltype(f());
    // f must not itself call onIo(), and code already on the I/O thread must not either: the
    // thread would wait for a task that only it can run. An exception thrown by f travels through
    // the future to the caller.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    // After stop() no thread is left to run the task, so the caller gets R() at once: 0 or an
    // empty string.
    if (stopped) return R();
    asio::post(io, [task] { (*task)(); });
    if (result.wait_for(kAdminWait) != std::future_status::ready) return R();
    return result.get();
  }

  bool openAcceptor(std::string& why) {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(ep.protocol(), ec);
    // While it listens, nobody else may hold the port: a client that cannot tell the listener's
    // owner trusts the port this server names as its own.
    const bool alone = !ec && ovl::platform::holdPortAlone(acceptor.native_handle(), why);
    if (alone) acceptor.bind(ep, ec);
    if (alone && !ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!alone || ec) {
      if (ec) why = ec.message();
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return false;
    }
    port = acceptor.local_endpoint().port();
    listening = true;
    accept();
    return true;
  }

  // Says the counts of the log's windows that are over, once a window.
  void tickLog() {
    logTimer.expires_after(std::chrono::seconds(1));
    logTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      log.flush();
      tickLog();
    });
  }

  ovl::platform::UserShares::Bounds bounds() const {
    return {limits.maxConnections, limits.maxConnectionsPerUser, true,
            limits.rootReserve.value_or(ovl::platform::defaultRootReserve(limits.maxConnections))};
  }

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) {
        if (ec != asio::error::operation_aborted && listening) accept();
        return;
      }
      const std::optional<uid_t> owner = ovl::platform::loopbackClientOwner(socket.native_handle());
      const long uid = owner ? static_cast<long>(*owner) : kUnknownUser;
      using Verdict = ovl::platform::UserShares::Verdict;
      const Verdict verdict = shares.take(static_cast<uid_t>(uid), bounds());
      if (verdict != Verdict::Taken) {
        // A user at its share hears of that share, though the server be full too.
        const bool shareTaken = verdict == Verdict::ShareTaken ||
                                (uid != 0 && shares.connectionsOf(static_cast<uid_t>(uid)) >= limits.maxConnectionsPerUser);
        // Each user's refusals are said once a minute, with their count after it.
        log.say("connections of " + userText(uid) + " refused",
                "connection of " + userText(uid) + " refused: " +
                    (shareTaken
                         ? "its share of " + std::to_string(limits.maxConnectionsPerUser) + " connections is taken"
                         : std::to_string(conns.size()) + " clients already"));
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        auto c = std::make_shared<Conn>(io, limits);
        c->id = nextId++;
        c->uid = uid;
        c->socket = std::move(socket);
        c->lastDocument = std::chrono::steady_clock::now();
        conns[c->id] = c;
        watchIdle(c, limits.idleTimeout);
        read(c);
      }
      if (listening) accept();
    });
  }

  // Closes the connection once it has gone idleTimeout without a whole document while not logged in.
  void watchIdle(const ConnPtr& c, std::chrono::steady_clock::duration after) {
    c->idle.expires_after(after);
    c->idle.async_wait([this, c](const boost::system::error_code& ec) {
      if (ec || c->closed || c->loggedIn) return;
      const auto quiet = std::chrono::steady_clock::now() - c->lastDocument;
      if (quiet >= limits.idleTimeout)
        close(c, "no document and no login within the idle time",
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()) + " s");
      else
        watchIdle(c, limits.idleTimeout - quiet);
    });
  }

  void read(const ConnPtr& c) {
    if (c->closed || c->readPending || !c->reading) return;
    c->readPending = true;
    c->socket.async_read_some(asio::buffer(c->buf), [this, c](const boost::system::error_code& ec, std::size_t n) {
      c->readPending = false;
      if (c->closed) return;
      if (ec) {
        if (ec == asio::error::eof)
          close(c, "closed by the client");
        else
          close(c, "connection error", ec.message());
        return;
      }
      if (!c->reading) {
        c->held.assign(c->buf, n);
        return;
      }
      consume(c, c->buf, n);
    });
  }

  void consume(const ConnPtr& c, const char* data, std::size_t n) {
    {
      std::vector<ovl::platform::MessageFramer::Piece> pieces;
      c->framer.feed(data, n, pieces);
      for (auto& p : pieces) {
        if (c->closed) return;
        if (p.kind != ovl::platform::MessageFramer::Kind::Message) {
          close(c, "input that is not a document");
          return;
        }
        handle(c, p.text);
      }
      read(c);
    }
  }

  // The connection's one line, under its reason's share of the log; no reason: closed without a word.
  void close(const ConnPtr& c, const char* reason = nullptr, const std::string& detail = "") {
    if (c->closed) return;
    c->closed = true;
    boost::system::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    c->idle.cancel();
    conns.erase(c->id);
    shares.release(static_cast<uid_t>(c->uid));
    if (reason)
      log.say(std::string("connections closed: ") + reason,
              "connection " + std::to_string(c->id) + " of " + userText(c->uid) +
                  (c->clientId.empty() ? "" : " (client \"" + c->clientId + "\")") + ": " + reason +
                  (detail.empty() ? "" : ": " + detail) + "; closed after " + std::to_string(c->documents) +
                  " documents");
  }

  void write(const ConnPtr& c, std::string bytes) {
    if (c->closed) return;
    if (c->queued + bytes.size() > limits.maxQueuedWrite) {
      close(c, "the client does not read its answers");
      return;
    }
    c->queued += bytes.size();
    c->out.push_back(std::move(bytes));
    flush(c);
  }

  void flush(const ConnPtr& c) {
    if (c->writing || c->out.empty() || c->closed) return;
    c->writing = true;
    asio::async_write(c->socket, asio::buffer(c->out.front()), [this, c](const boost::system::error_code& ec, std::size_t) {
      c->writing = false;
      if (c->closed) return;
      if (ec) {
        close(c, "connection error", ec.message());
        return;
      }
      c->queued -= c->out.front().size();
      c->out.pop_front();
      flush(c);
    });
  }

  void recordText(int conn, const std::string& text) {
    if (!record) return;
    ptree t;
    t.put("connection", conn);
    t.put("time", std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count());
    t.put("text", text.substr(0, limits.maxRecordedText));
    std::ostringstream line;
    boost::property_tree::write_json(line, t, false);
    record->write(line.str());
  }

  // Tests presence only: a key with an empty value counts as there.
  static bool has(const ptree& t, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
      if (!t.get_child_optional(ptree::path_type(k, '\0'))) return false;
    return true;
  }
  static std::string get(const ptree& t, const char* key) {
    return t.get<std::string>(ptree::path_type(key, '\0'), "");
  }

  void handle(const ConnPtr& c, const std::string& text) {
    recordText(c->id, text);
    ++c->documents;
    c->lastDocument = std::chrono::steady_clock::now();
    ptree t;
    int type = 0;
    try {
      std::istringstream in(text);
      boost::property_tree::read_json(in, t);
      type = t.get<int>("msgtype");
    } catch (const std::exception& e) {
      close(c, "a document that cannot be read", e.what());
      return;
    }
    bool complete = true;
    switch (type) {
      case 102:
        complete = has(t, {"guid", "appclientid", "appuserid"});
        if (complete) onLogin(c, t);
        break;
      case 104:
        complete = has(t, {"guid", "appclientid", "appuserid", "msgbody"});
        if (complete) onSend(c, "", [] { return 1; });
        break;
      case 106:
        complete = has(t, {"dstclientid", "dstuserid", "srcclientid", "srcuserid", "msgbody", "msgid"});
        if (complete) onSend(c, get(t, "msgid"), [this, c, t] { return routeLocal(c, t); });
        break;
      case 107:
        complete = has(t, {"guid", "appclientid", "appuserid", "groupid", "dstuserid", "msgid", "msgbody"});
        if (complete) onSend(c, get(t, "msgid"), [this, c, t] { return routeUser(c, t); });
        break;
      default:
        break;
    }
    if (!complete) {
      close(c, "a document without the keys of its type", "type " + std::to_string(type));
      return;
    }
    if (c->dropAfter > 0 && --c->dropAfter == 0) close(c, "dropped by an admin call");
  }

  void onLogin(const ConnPtr& c, const ptree& t) {
    // The ids are stored whatever the answer will be, so a client that was refused can still be
    // found by select() and routeLocal(). The answer "none" sends nothing and leaves loggedIn as
    // it was.
    c->clientId = get(t, "appclientid");
    c->userId = get(t, "appuserid");
    c->guid = get(t, "guid");
    const std::string answer = login.take();
    if (answer == "301") {
      c->loggedIn = true;
      write(c, document({{"version", "3.0"}, {"msgtype", "301"}, {"guid", c->guid}, {"appclientid", c->clientId},
                         {"dstuserid", c->userId}}));
    } else if (answer == "202") {
      c->loggedIn = false;
      write(c, document({{"version", "3.0"}, {"msgtype", "202"}, {"guid", c->guid}, {"msgbody", base64("denied")}}));
    } else if (answer == "302") {
      c->loggedIn = false;
      write(c, document({{"version", "3.0"}, {"msgtype", "302"}, {"guid", c->guid}, {"appclientid", c->clientId},
                         {"dstuserid", c->userId}, {"msgbody", base64("retry")}}));
    }
  }

  // Delivers through deliver (the connections reached) and answers with a 109 as the send mode says.
  template <class Deliver>
  void onSend(const ConnPtr& c, const std::string& msgid, Deliver deliver) {
    // The list is shared by all connections, so each send from any client uses up one entry. "1"
    // reports failure without delivering; "none" delivers but stays silent.
    const std::string answer = sends.take();
    if (answer == "1") {
      write(c, result(1, msgid));
      return;
    }
    const int reached = deliver();
    // Success needs at least one receiver; a message that matched nobody is answered with result
    // 1.
    const int code = reached > 0 ? 0 : 1;
    if (answer == "none") return;
    if (answer.rfind("late", 0) == 0) {
      int ms = kDefaultLateMs;
      // "late:250" waits 250 ms, plain "late" the default. Delivery has already happened by then;
      // only the answer is delayed.
      if (answer.size() > 5 && answer[4] == ':') ms = std::atoi(answer.c_str() + 5);
      // The handler holds the timer's shared_ptr, since destroying the timer would cancel the
      // wait. If the client has gone meanwhile, write() does nothing.
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(ms));
      timer->async_wait([this, c, timer, code, msgid](const boost::system::error_code& ec) {
        if (!ec) write(c, result(code, msgid));
      });
      return;
    }
    write(c, result(code, msgid));
  }

  static std::string result(int code, const std::string& msgid) {
    return document({{"version", "3.0"}, {"msgtype", "109"}, {"result", std::to_string(code)}, {"msgid", msgid}});
  }

  int routeLocal(const ConnPtr& from, const ptree& t) {
    // Matches by client id, and by user id only when one is given; being logged in is not
    // required. The document is rebuilt from the known keys, so extra ones are not passed on, and
    // msgbody goes through unchanged.
    const std::string dstClient = get(t, "dstclientid"), dstUser = get(t, "dstuserid");
    const std::string doc = document({{"version", "3.0"}, {"msgtype", "106"}, {"dstclientid", dstClient},
                                      {"srcclientid", get(t, "srcclientid")}, {"dstuserid", dstUser},
                                      {"srcuserid", get(t, "srcuserid")}, {"msgbody", get(t, "msgbody")},
                                      {"msgid", get(t, "msgid")}});
    int n = 0;
    // Iterates over a copy because write() may close a connection and erase it from conns.
    for (auto& [id, c] : std::map<int, ConnPtr>(conns)) {
      if (c == from || c->clientId != dstClient || (!dstUser.empty() && c->userId != dstUser)) continue;
      write(c, doc);
      ++n;
    }
    return n;
  }

  // By user id; a group message without a user goes to every other logged-in client.
  int routeUser(const ConnPtr& from, const ptree& t) {
    const std::string dstUser = get(t, "dstuserid"), group = get(t, "groupid");
    const std::string doc = document({{"version", "3.0"}, {"msgtype", "107"}, {"guid", get(t, "guid")},
                                      {"appclientid", get(t, "appclientid")}, {"dstuserid", dstUser},
                                      {"appuserid", get(t, "appuserid")}, {"groupid", group},
                                      {"msgid", get(t, "msgid")}, {"msgbody", get(t, "msgbody")}});
    int n = 0;
    for (auto& [id, c] : std::map<int, ConnPtr>(conns)) {
      if (c == from || !c->loggedIn) continue;
      // With a user id, only that user's connections match and the group plays no part. Without
      // one, a non-empty group matches every client left by the line above, and an empty group
      // matches none, which the sender sees as result 1.
      if (dstUser.empty() ? group.empty() : c->userId != dstUser) continue;
      write(c, doc);
      ++n;
    }
    return n;
  }

  // An empty name selects all connections; otherwise it may be a client id or a connection number,
  // so "3" finds connection 3 and also any client that logged in as "3".
  std::vector<ConnPtr> select(const std::string& client) {
    std::vector<ConnPtr> out;
    for (auto& [id, c] : conns)
      if (client.empty() || c->clientId == client || std::to_string(id) == client) out.push_back(c);
    return out;
  }

  // Builds a document addressed to c from its stored ids, which are empty before a login. The
  // counter advances on every call, even for type 101, which carries no msgid.
  std::string pushDocument(const Conn& c, int type, const std::string& body) {
    const std::string msgid = "srv" + std::to_string(++counter);
    const std::string b64 = body.empty() ? std::string() : base64(body);
    const std::string t = std::to_string(type);
    switch (type) {
      case 101: return document({{"version", "3.0"}, {"msgtype", t}, {"guid", c.guid}});
      case 105:
        return document({{"version", "3.0"}, {"msgtype", t}, {"guid", c.guid}, {"appclientid", c.clientId},
                         {"dstuserid", c.userId}, {"msgid", msgid}, {"msgbody", b64}});
      case 106:
        return document({{"version", "3.0"}, {"msgtype", t}, {"dstclientid", c.clientId}, {"srcclientid", "server"},
                         {"dstuserid", c.userId}, {"srcuserid", "server"}, {"msgbody", b64}, {"msgid", msgid}});
      case 107:
        return document({{"version", "3.0"}, {"msgtype", t}, {"guid", c.guid}, {"appclientid", "server"},
                         {"dstuserid", c.userId}, {"appuserid", "server"}, {"msgid", msgid}, {"msgbody", b64}});
      default:
        return document({{"version", "3.0"}, {"msgtype", t}, {"guid", c.guid}, {"appclientid", c.clientId},
                         {"appuserid", c.userId}, {"dstuserid", c.userId}, {"msgid", msgid}, {"msgbody", b64}});
    }
  }

  // Sends 5 bytes, then calls itself from a timer 20 ms later; a 200-byte document takes 40
  // pieces. Anything else written to the connection meanwhile lands between the pieces.
  void split(const ConnPtr& c, std::shared_ptr<std::string> text, std::size_t at) {
    if (c->closed || at >= text->size()) return;
    write(c, text->substr(at, kSplitPiece));
    auto timer = std::make_shared<asio::steady_timer>(io, kSplitGap);
    timer->async_wait([this, c, text, at, timer](const boost::system::error_code& ec) {
      if (!ec) split(c, text, at + kSplitPiece);
    });
  }

  int fault(const std::string& client, const std::string& kind, const std::string& arg) {
    if (kind == "stop-listening") {
      listening = false;
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return 0;
    }
    if (kind == "resume-listening") {
      if (listening) return 0;
      std::string why;
      if (!openAcceptor(why)) log.say("cannot listen again", "cannot listen again: " + why);
      return listening ? 0 : -1;
    }
    int n = 0;
    for (const ConnPtr& c : select(client)) {
      ++n;
      const std::string body = arg.empty() ? kind : arg;
      if (kind == "drop") {
        close(c, "dropped by an admin call");
      } else if (kind == "drop-after") {
        c->dropAfter = std::max(1, std::atoi(arg.c_str()));
      } else if (kind == "stop-reading") {
        c->reading = false;
      } else if (kind == "resume-reading") {
        c->reading = true;
        std::string held;
        held.swap(c->held);
        if (!held.empty())
          consume(c, held.data(), held.size());
        else
          read(c);
      } else if (kind == "garbage") {
        write(c, "garbage ]] not json\r\n{this is not json}\r\n");
      } else if (kind == "zero") {
        write(c, std::string("\0\0", 2) + pushDocument(*c, 105, body) + std::string(1, '\0') +
                     pushDocument(*c, 105, body + " 2"));
      } else if (kind == "split") {
        split(c, std::make_shared<std::string>(pushDocument(*c, 105, body)), 0);
      } else if (kind == "glued") {
        std::string a = pushDocument(*c, 105, body + " 1"), b = pushDocument(*c, 105, body + " 2");
        while (!a.empty() && a.back() == '\n') a.pop_back();
        write(c, a + b);
      } else if (kind == "oversized") {
        write(c, pushDocument(*c, 105, std::string(limits.maxPending, 'x')));
      } else if (kind == "nested") {
        const std::size_t depth = 100000;
        std::string doc;
        for (std::size_t i = 0; i < depth; ++i) doc += "{\"a\":";
        doc += "1";
        doc.append(depth, '}');
        write(c, doc);
      } else if (kind == "offline") {
        write(c, pushDocument(*c, 101, ""));
      } else {
        return -1;
      }
    }
    return n;
  }

  std::string clientList() {
    std::string s;
    for (auto& [id, c] : conns)
      s += std::to_string(id) + " " + c->clientId + " " + c->userId + (c->loggedIn ? " online" : " offline") + "\n";
    return s;
  }
};

Server::Server(Log& log, Record* record, const Limits& limits) : impl_(std::make_unique<Impl>(log, record, limits)) {}

Server::~Server() { stop(); }

bool Server::listen(std::uint16_t port, std::string& why) {
  impl_->port = port;
  if (!impl_->openAcceptor(why)) return false;
  impl_->work.emplace(impl_->io.get_executor());
  impl_->tickLog();
  impl_->thread = ovl::platform::startThread([this] { impl_->io.run(); });
  return true;
}

std::uint16_t Server::port() const { return impl_->port; }

std::uint16_t Server::listeningPort() {
  return impl_->onIo([this] { return impl_->listening ? impl_->port : std::uint16_t(0); });
}

void Server::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->onIo([this] {
    impl_->listening = false;
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->logTimer.cancel();
    if (!impl_->conns.empty())
      impl_->log.say("stopping", "stopping: " + std::to_string(impl_->conns.size()) + " connections closed");
    for (auto& [id, c] : std::map<int, ConnPtr>(impl_->conns)) impl_->close(c);
    return 0;
  });
  impl_->stopped = true;
  impl_->work.reset();
  impl_->io.stop();
  impl_->thread.join();
}

int Server::push(const std::string& client, int type, const std::string& body) {
  return impl_->onIo([&] {
    int n = 0;
    for (const ConnPtr& c : impl_->select(client)) {
      impl_->write(c, impl_->pushDocument(*c, type, body));
      ++n;
    }
    return n;
  });
}

int Server::drop(const std::string& client) {
  return impl_->onIo([&] {
    int n = 0;
    for (const ConnPtr& c : impl_->select(client)) {
      impl_->close(c, "dropped by an admin call");
      ++n;
    }
    return n;
  });
}

int Server::mode(const std::string& name, const std::string& value) {
  return impl_->onIo([&] {
    Answers* target = name == "login" ? &impl_->login : name == "send" ? &impl_->sends : nullptr;
    if (!target || value.empty()) return 1;
    // Parsed into a separate list first, so one bad item leaves the current answers untouched. For
    // "send", "1,late:250,0" refuses the first message, answers the second after 250 ms and
    // handles all later ones normally.
    std::deque<std::string> list;
    std::stringstream in(value);
    for (std::string item; std::getline(in, item, ',');) {
      const bool ok = name == "login" ? (item == "301" || item == "202" || item == "302" || item == "none")
                                      : (item == "0" || item == "1" || item == "none" || item == "late" ||
                                         (item.rfind("late:", 0) == 0 && item.size() > 5));
      if (!ok) return 1;
      list.push_back(item);
    }
    target->list = std::move(list);
    return 0;
  });
}

int Server::fault(const std::string& client, const std::string& kind, const std::string& arg) {
  return impl_->onIo([&] { return impl_->fault(client, kind, arg); });
}

std::string Server::clients() {
  return impl_->onIo([&] { return impl_->clientList(); });
}

}  // namespace msgcenter
