/*
 * Answers the statistics requests and the admin ones, and records them in the store. handle gets
 * an Outcome from answer, and commit hands the request, with its message if there is one, to the
 * committer. The reply is sent from the committer's callback, so a client hears "ok" for a message
 * only after the store has taken it, and a failure there turns the reply into a 500. Refused posts
 * are then kept apart, within a budget. The configuration is a shared copy that config() renews
 * from the store.
 */
#include "peers/statsd/Server.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include <boost/beast/core.hpp>

#include "peers/statsd/Numbers.h"
#include "peers/statsd/Text.h"
#include "peers/statsd/Token.h"
#include "upload/JsonForm.h"

namespace statsd {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::property_tree::ptree;

namespace {

Reply jsonReply(const std::string& body) {
  Reply r = textReply(http::status::ok, body);
  r.res.set(http::field::content_type, "application/json");
  return r;
}

// The value of name in a query such as "type=102&x=1"; nullopt when it is not there.
std::optional<std::string> queryValue(const std::string& query, const std::string& name) {
  // The value is returned as it stands, without percent-decoding, and the first match wins.
  // Comparing the name together with its "=" keeps "types=1" from matching "type".
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const std::size_t end = std::min(query.find('&', pos), query.size());
    const std::string part = query.substr(pos, end - pos);
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return std::nullopt;
}

std::string trimmedEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// What a refusal is about, without the parts that change from one to the next: its note with
// every number as N. Notes are this server's own texts and the JSON reader's (with an admin's
// names at most), never a reporter's.
std::string kindOf(const std::string& note) {
  // The first digit of a run gives the N and the others give nothing, so "(message 1234, app 7)"
  // becomes "(message N, app N)" and all such notes share one kind in the log.
  std::string kind;
  for (std::size_t i = 0; i < note.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(note[i]))) kind += note[i];
    else if (i == 0 || !std::isdigit(static_cast<unsigned char>(note[i - 1]))) kind += 'N';
  }
  return kind;
}

// Why a plain message cannot be taken: a number in it that is none or out of its range. Time
// stamps must be seconds from 1970 to 2199; msg_type and counts are signed 32-bit numbers.
std::string badNumber(const ptree& message) {
  // msg_type must be there, while timestamps and counts are checked only when present. The
  // returned text is empty when all is well; otherwise it serves as both the note and the reply.
  const auto type = message.get_optional<std::string>("msg_type");
  if (!type || !readInt32(*type)) return "msg_type is not a 32-bit number";
  if (const auto t = message.get_optional<std::string>("timestamp"); t && !readTime(*t))
    return "timestamp out of range (0 to " + std::to_string(kTimeLimit - 1) + ")";
  if (const auto list = message.get_child_optional("actions")) {
    for (const auto& [_, a] : *list) {
      if (const auto t = a.get_optional<std::string>("timestamp"); t && !readTime(*t))
        return "action timestamp out of range (0 to " + std::to_string(kTimeLimit - 1) + ")";
      if (const auto c = a.get_optional<std::string>("count"); c && !readInt32(*c))
        return "action count is not a 32-bit number";
    }
  }
  return {};
}

// The reply to a strategy request, as the service reads it.
std::string strategyReply(const Config& config, int type, AesCipher& cipher, const Fault* fault) {
  // Returns an empty text when there is no document or it cannot be enciphered; strategy() turns
  // that into a 500.
  const std::string doc = strategyDocument(config, type, std::time(nullptr));
  std::string hex;
  if (doc.empty() || !encryptMsg(cipher, doc, hex, "")) return {};
  if (fault && fault->lowercaseHex)
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ptree reply;
  reply.push_back({"result", ptree(fault && fault->result ? *fault->result : std::string("true"))});
  reply.push_back({"message", ptree(hex)});
  return ZEL::json::writeNarrow(reply);
}

}  // namespace

// Measures the finished replies, enciphered and wrapped in JSON, because their size is what a
// client's limit applies to. adminRequest calls it before saving, so a configuration with a reply
// that is too long is turned down there.
bool strategiesFit(const Config& config, std::string& error) {
  AesCipher cipher;
  for (const auto& [type, name] : {std::pair{100, "APP"}, std::pair{101, "KEY"}, std::pair{102, "POST"}, std::pair{103, "TIME"}}) {
    const std::size_t size = strategyReply(config, type, cipher, nullptr).size();
    if (size > kMaxStrategyReply) {
      error = std::string("the ") + name + " strategy would take " + std::to_string(size) + " bytes, more than the " +
              std::to_string(kMaxStrategyReply) + " a client reads";
      return false;
    }
  }
  return true;
}

Server::Server(asio::io_context& io, const tcp::endpoint& listen, Store& store, Committer& committer, bool admin,
               std::string token, RateLog& log, Metrics& metrics, Limits limits)
    : HttpHost(io, listen, limits, "statistics", log),
      m_store(store),
      m_committer(committer),
      m_admin(admin),
      m_token(std::move(token)),
      m_metrics(metrics),
      m_config(std::make_shared<Config>()) {
  // The configuration is read before accept(), so the first request already finds it. If the store
  // cannot be read, the default Config made above stays in use.
  config(true);
  accept();
}

// Gives the cached configuration while it is younger than kConfigAge, or reads the store when it
// is older or fresh is set. The caller shares ownership, so its copy stays whole and unchanged
// even if another thread replaces m_config meanwhile.
std::shared_ptr<const Config> Server::config(bool fresh) {
  std::lock_guard<std::mutex> hold(m_configLock);
  const auto now = std::chrono::steady_clock::now();
  if (!fresh && now - m_configRead < kConfigAge) return m_config;
  // Set before the read and whatever its result, so a store that fails is not asked again by each
  // request, only once kConfigAge has passed or when a caller wants it fresh.
  m_configRead = now;
  std::string text, error;
  std::int64_t version = 0;
  if (!m_store.loadConfig(text, version)) {
    log().write("cannot read the configuration", "cannot read the configuration: " + m_store.lastError());
    return m_config;
  }
  // An unchanged version saves parsing the text again.
  if (version == m_configVersion) return m_config;
  // Version 0 is not parsed and gives the defaults. The new object is filled aside and put in
  // place only when it is complete.
  auto config = std::make_shared<Config>();
  // What is saved was checked when it was saved; a store another version wrote may still hold
  // something this one refuses.
  if (version > 0 && !parseConfig(text, *config, error)) {
    // m_configVersion stays as it was, so the next read tries this text again, and the
    // configuration in use goes on serving until a good one comes.
    log().write("bad configuration in the store", "the configuration in the store is refused: " + error);
    return m_config;
  }
  m_config = std::move(config);
  m_configVersion = version;
  return m_config;
}

// Logs the request and completes the reply for sending. It runs after the store's answer, so the
// line shows the final status and note.
Reply Server::finish(const Seen& seen, Reply reply, const std::string& note) {
  const int status = static_cast<int>(reply.res.result_int());
  const std::string line = "#" + std::to_string(seen.connection) + " " + seen.method + " " +
                           seen.target.substr(0, Store::kMaxTarget) + " -> " + std::to_string(status) +
                           (note.empty() ? "" : ": ") + note;
  // Refusals are what anyone can cause at any rate: one line of a kind a minute.
  if (status >= 400) {
    // The status is part of the kind, as in "400 timestamp out of range (N to N)", so the same
    // note under another status is counted apart.
    log().write(std::to_string(status) + " " + kindOf(note), line);
  } else {
    std::fprintf(stderr, "ovl-statsd: %s\n", line.c_str());
    std::fflush(stderr);
  }
  // The version goes first, since keep_alive writes its header according to it: HTTP/1.1 stays
  // open by default, HTTP/1.0 does not. A request without a version is answered as 1.1.
  reply.res.version(seen.version ? seen.version : 11);
  reply.res.keep_alive(seen.keepAlive);
  if (seen.head) reply.res.body().clear();
  // Derives the length header from the body, so it must follow every change to the body.
  reply.res.prepare_payload();
  return reply;
}

// Copies what the callback needs from req into seen, as the callback runs later and must not rely
// on req. Every request is recorded, with or without a message.
void Server::commit(const Request& req, std::uint64_t connection, Outcome out, Answer answer) {
  Seen seen;
  seen.connection = connection;
  seen.method = std::string(req.method_string());
  seen.target = std::string(req.target());
  seen.version = req.version();
  seen.head = req.method() == http::verb::head;
  // The connection stays open only if both the request and the reply allow it.
  seen.keepAlive = req.keep_alive() && out.reply.res.keep_alive();
  seen.refusable = req.method() == http::verb::post && seen.target.substr(0, seen.target.find('?')) == "/v2/do";
  if (seen.refusable) {
    // Only the start of the body is copied, up to the store's bound for refused texts; the full
    // size is kept beside it.
    seen.body = req.body().substr(0, StoreBounds{}.refusedText);
    seen.bodyBytes = static_cast<std::int64_t>(req.body().size());
  }
  Write w;
  w.request.connection = connection;
  w.request.method = seen.method;
  w.request.target = seen.target;
  w.request.contentType = std::string(req[http::field::content_type]);
  w.request.connectionHeader = std::string(req[http::field::connection]);
  w.request.bodyBytes = static_cast<std::int64_t>(req.body().size());
  // This is the status answer() or refuse() chose, as the store's result is not known yet.
  w.request.status = static_cast<int>(out.reply.res.result_int());
  w.message = std::move(out.message);
  w.actions = std::move(out.actions);
  // The message and actions have moved into w by now. The callback shares what is left and may
  // still change its reply and note.
  auto held = std::make_shared<Outcome>(std::move(out));
  m_committer.submit(std::move(w), [this, seen = std::move(seen), held, answer = std::move(answer)](
                                       Write& w, bool ok, const std::string& error) {
    Outcome& o = *held;
    if (w.message) {
      const MessageRecord& m = *w.message;
      // Counted only once stored, so the metric agrees with what the store holds.
      if (ok) m_metrics.received(m.msgType, m.message.has_value());
      if (!ok) {
        o.note = "cannot store the message: " + error;
        o.reply = textReply(http::status::internal_server_error, "cannot store the message\n");
      } else if (!m.bare && !m.deciphered) {
        // appId is set here: upload takes a message that is not bare only after its app_id was
        // read as a number.
        o.note = "data does not decipher (message " + std::to_string(w.messageId) + ", app " + std::to_string(*m.appId) + ")";
      } else {
        o.note = "message " + std::to_string(w.messageId) + (m.bare ? " (bare)" : "") +
                 (m.appId ? ", app " + std::to_string(*m.appId) : "") + ", type " + m.msgType + ", " +
                 std::to_string(w.actions.size()) + " actions";
      }
    } else if (!ok) {
      // Without a message nothing of the client's is lost, so the failure is logged and the reply
      // stays as it was.
      log().write("cannot record a request", "cannot record the request: " + error);
    }
    // Read again because a failed store may have made it a 500. Only statuses from 400 to 499 are
    // kept as refusals, and not those whose note starts with "injected", which a fault caused and
    // not the post.
    const int status = static_cast<int>(o.reply.res.result_int());
    if (seen.refusable && status >= 400 && status < 500 && o.note.rfind("injected", 0) != 0)
      keepRefused(seen, w.requestId, status, o.note);
    answer(finish(seen, std::move(o.reply), o.note));
  });
}

// Every refusal is counted by its code first; the budget then limits only how many are written to
// the store. The totals therefore stay right when a flood of bad posts uses the budget up.
void Server::keepRefused(const Seen& seen, std::int64_t requestId, int status, const std::string& note) {
  RefusedRecord r;
  r.code = refusalCode(note);
  m_metrics.refused(r.code);
  if (!m_refusals.take()) {
    m_metrics.notKept();
    log().write("refused post not kept", "a refused post is not kept for the page: over the budget of a minute");
    return;
  }
  r.status = status;
  r.reason = note;
  r.body = seen.body;  // the store keeps its first bytes
  r.bodyBytes = seen.bodyBytes;
  // requestId ties the refused post to the record of its request. The client's reply does not
  // depend on this write.
  if (!m_metrics.timed(StoreOp::Write, [&] { return m_store.addRefused(requestId, r); }))
    log().write("cannot record a refused post", "cannot record the refused post: " + m_store.lastError());
}

// Sends a refusal that was decided without answer() down the same way, so it is recorded, counted
// and logged like the others. The reason serves as both the reply's text and the note.
void Server::refuse(const Request& req, std::uint64_t connection, http::status status, const char* why,
                    Answer answer) {
  Outcome out;
  out.reply = textReply(status, std::string(why) + "\n");
  out.note = why;
  commit(req, connection, std::move(out), std::move(answer));
}

void Server::handle(const Request& req, std::uint64_t connection, Answer answer) {
  // Written with this-> because the parameter answer hides the method of that name.
  commit(req, connection, this->answer(req), std::move(answer));
}

// Decides the reply and, for an upload, the message to store; the storing itself is left to
// commit.
Server::Outcome Server::answer(const Request& req) {
  const std::string target(req.target());
  const std::size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
  const std::string method(req.method_string());
  Outcome out;
  Reply& reply = out.reply;
  std::string& note = out.note;

  // Admin paths are dealt with before faults are looked up, so an injected fault cannot block the
  // request that would change it.
  if (path.rfind("/_admin", 0) == 0) {
    // With admin off, the reply is the same 404 as for an unknown path.
    if (!m_admin) {
      reply = textReply(http::status::not_found, "not found\n");
      note = "not found";
    } else if (credentialOf(headerOf(req, http::field::authorization), m_token) != Credential::Valid) {
      reply = textReply(http::status::unauthorized, "");
      reply.res.set(http::field::www_authenticate, "Bearer");
      note = "admin request without the token";
    } else {
      reply = adminRequest(req, path, query, note);
    }
    return out;
  }

  const std::optional<Fault> fault = m_faults.hit(method, path);
  // An injected status or redirect replaces the handling: upload does not run, so no message is
  // stored. A status wins over a redirect when a fault has both.
  if (fault && fault->status) {
    reply = textReply(static_cast<http::status>(*fault->status), "injected fault\n");
    note = "injected status";
  } else if (fault && fault->redirect) {
    reply = textReply(http::status::found, "moved\n");
    reply.res.set(http::field::location, *fault->redirect);
    note = "injected redirect to " + *fault->redirect;
  } else if (path == "/v2/do") {
    if (req.method() == http::verb::head) reply = textReply(http::status::ok, "");
    else if (req.method() == http::verb::post) upload(req, out);
    else reply = textReply(http::status::method_not_allowed, "HEAD or POST\n"), note = "method not allowed";
  } else if (path == "/v2/server_status" || path == "/v2/server_status/") {
    if (req.method() == http::verb::get) reply = strategy(query, fault ? &*fault : nullptr, note);
    else reply = textReply(http::status::method_not_allowed, "GET\n"), note = "method not allowed";
  } else {
    reply = textReply(http::status::not_found, "not found\n");
    note = "not found";
  }

  // These faults alter a reply that was made in the normal way, so an uploaded message is still
  // stored even if its sender gets no reply.
  if (fault) {
    if (fault->body) reply.res.body() = *fault->body;
    // Comes after the body is replaced and fits it to the size by cutting or by adding spaces:
    // "ok\n" with bodyBytes 10 gets 7 spaces, with 2 it becomes "ok".
    if (fault->bodyBytes) reply.res.body().resize(static_cast<std::size_t>(*fault->bodyBytes), ' ');
    if (fault->noReply) reply.mode = Reply::Mode::NoReply;
    // Wins over noReply when a fault sets both.
    if (fault->closeAfterHeaders) reply.mode = Reply::Mode::CloseAfterHeaders;
    reply.delay = std::chrono::milliseconds(fault->delayMs);
    if (fault->noReply) note += note.empty() ? "injected: no reply" : "; injected: no reply";
    if (fault->closeAfterHeaders) note += note.empty() ? "injected: close after headers" : "; injected: close after headers";
  }
  return out;
}

// The message is stored (and its note written) once committed; here it is read and checked.
void Server::upload(const Request& req, Outcome& out) {
  // Returning early leaves out.message empty, and commit then records the request alone.
  const std::string& body = req.body();
  ptree envelope, message;
  std::string error;
  if (!ZEL::json::readNarrow(body, envelope, error)) {
    out.note = "body is not JSON: " + error;
    out.reply = textReply(http::status::bad_request, "the body is not JSON\n");
    return;
  }
  MessageRecord m;
  // The envelope is kept as it came, so a message that does not decipher can still be looked at.
  m.envelope = body;
  const auto data = envelope.get_optional<std::string>("data");
  const auto appId = envelope.get_optional<std::string>("app_id");
  // Enciphered data needs both fields. An envelope with only one of them is taken as a bare
  // message if it has a msg_type, and is refused otherwise.
  if (data && appId) {
    m.appId = readInt32(*appId);
    if (!m.appId) {
      out.note = "app_id is not a number";
      out.reply = textReply(http::status::bad_request, "app_id is not a 32-bit number\n");
      return;
    }
    std::string plain;
    const auto decipher = [&](const Config& config) {
      // The lambda may run twice, so what the first try left must go. Success takes both steps: a
      // wrong key whose result happens to decipher is still turned down when that result is not
      // JSON.
      plain.clear();
      return decryptMsg(m_cipher, *data, plain, config.keyOf(*m.appId).value_or("")) &&
             ZEL::json::readNarrow(plain, message, error);
    };
    // A key saved through another server a moment ago is not turned down: the store's
    // configuration is read again before the data is said not to decipher.
    m.deciphered = decipher(*config()) || decipher(*config(true));
    if (m.deciphered) {
      m.message = plain;
      m.deviceId = message.get<std::string>("device_id", "");
    }
  } else if (envelope.get_child_optional("msg_type")) {
    m.bare = true;
    m.message = body;
    m.deviceId = envelope.get<std::string>("device_id", "");
    message = envelope;
  } else {
    out.note = "body is not an envelope";
    out.reply = textReply(http::status::bad_request, "the body is not an envelope\n");
    return;
  }
  // Not set when the data did not decipher: there are then no numbers to check and no actions to
  // take out.
  if (m.message) {
    // Nothing out of range is stored: the page computes with these numbers.
    if (const std::string why = badNumber(message); !why.empty()) {
      out.note = why;
      out.reply = textReply(http::status::bad_request, why + "\n");
      return;
    }
    m.msgType = message.get<std::string>("msg_type", "");
    if (const auto list = message.get_child_optional("actions")) {
      // Absent fields become empty texts; badNumber has let them through, as it checks only what
      // is there.
      for (const auto& [_, a] : *list)
        out.actions.push_back({a.get<std::string>("key", ""), a.get<std::string>("count", ""),
                               a.get<std::string>("data", ""), a.get<std::string>("timestamp", "")});
    }
  }
  // Undeciphered data is answered with a 400 but still goes into out.message below, so it is
  // stored with deciphered false.
  out.reply = !m.bare && !m.deciphered
                  ? textReply(http::status::bad_request, "the data does not decipher with the key of this app_id\n")
                  : textReply(http::status::ok, "ok\n");
  out.message = std::move(m);
}

Reply Server::strategy(const std::string& query, const Fault* fault, std::string& note) {
  const auto typeText = queryValue(query, "type");
  // A missing type, one that is no number and one outside 100 to 103 all end in the same 400.
  const auto type = typeText ? readInteger(*typeText, 100, 103) : std::nullopt;
  if (!type) {
    note = "no such strategy";
    return textReply(http::status::bad_request, "type must be 100, 101, 102 or 103\n");
  }
  // Uses the cached configuration, so a change saved through another server may take up to
  // kConfigAge to show here.
  const std::string reply = strategyReply(*config(), static_cast<int>(*type), m_cipher, fault);
  if (reply.empty()) {
    note = "cannot encipher the strategy";
    return textReply(http::status::internal_server_error, "cannot encipher\n");
  }
  note = "strategy " + std::to_string(*type);
  return jsonReply(reply);
}

Reply Server::adminRequest(const Request& req, const std::string& path, const std::string& query, std::string& note) {
  std::string error;
  if (path == "/_admin/messages" && req.method() == http::verb::get) {
    const auto afterText = queryValue(query, "after");
    // Without "after" the list starts at the beginning; a value that is there but unreadable is an
    // error and does not count as 0.
    const auto after = afterText ? readInteger(*afterText, 0, INT64_MAX) : std::optional<std::int64_t>(0);
    if (!after) {
      note = "after is no message id";
      return textReply(http::status::bad_request, "after must be a message id\n");
    }
    std::vector<MessageRecord> messages;
    // One reply holds at most messagesPerPage entries. A reader goes on by passing the last id it
    // got as the next "after".
    if (!m_store.messagesAfter(*after, limits().messagesPerPage, messages))
      return textReply(http::status::internal_server_error, m_store.lastError() + "\n");
    std::string out = "[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      out += i ? ",\n" : "\n";
      // The message is put in as it stands, not as a quoted string: upload stores only texts that
      // were read as JSON, so the list stays valid. msgType is quoted, being free text here.
      out += "{\"id\": " + std::to_string(m.id) + ", \"app_id\": " + (m.appId ? std::to_string(*m.appId) : "null") +
             ", \"bare\": " + (m.bare ? "true" : "false") + ", \"deciphered\": " + (m.deciphered ? "true" : "false") +
             ", \"msg_type\": " + jsonString(m.msgType) +
             ", \"message\": " + (m.message ? trimmedEnd(*m.message) : "null") + "}";
    }
    out += messages.empty() ? "]\n" : "\n]\n";
    note = std::to_string(messages.size()) + " messages";
    return jsonReply(out);
  }
  if (path == "/_admin/config" && req.method() == http::verb::put) {
    Config config;
    // Both checks run before saving, since servers that share the store will read what is saved.
    // The size check needs the parsed configuration and so comes second.
    if (!parseConfig(req.body(), config, error) || !strategiesFit(config, error)) {
      note = "bad configuration: " + error;
      return textReply(http::status::bad_request, "bad configuration: " + error + "\n");
    }
    std::int64_t version = 0;
    // The text is saved as it was sent, and config() parses it again when it reads it back.
    if (!m_store.saveConfig(req.body(), version)) {
      note = "cannot save the configuration: " + m_store.lastError();
      return textReply(http::status::internal_server_error, "cannot save the configuration\n");
    }
    // Reads it back at once, so the next request here uses the new configuration without waiting
    // for kConfigAge.
    this->config(true);
    note = "configuration replaced (version " + std::to_string(version) + ")";
    return textReply(http::status::ok, "ok\n");
  }
  if (path == "/_admin/faults" && req.method() == http::verb::post) {
    if (!m_faults.add(req.body(), error)) {
      note = "bad fault: " + error;
      return textReply(http::status::bad_request, "bad fault: " + error + "\n");
    }
    note = "faults changed";
    return textReply(http::status::ok, "ok\n");
  }
  // A known admin path with the wrong method ends here as well, with a 404 where the /v2 paths
  // give a 405.
  note = "not found";
  return textReply(http::status::not_found, "not found\n");
}

}  // namespace statsd
