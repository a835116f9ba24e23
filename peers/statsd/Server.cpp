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

Server::Server(asio::io_context& io, const tcp::endpoint& listen, Store& store, Config config, bool admin,
               std::string token, RateLog& log, Metrics& metrics, Limits limits)
    : HttpHost(io, listen, limits, "statistics", log),
      m_store(store),
      m_config(std::move(config)),
      m_admin(admin),
      m_token(std::move(token)),
      m_metrics(metrics) {
  accept();
}

std::int64_t Server::begin(const Request& req, std::uint64_t connection) {
  RequestRecord r;
  r.connection = connection;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.contentType = std::string(req[http::field::content_type]);
  r.connectionHeader = std::string(req[http::field::connection]);
  r.bodyBytes = static_cast<std::int64_t>(req.body().size());
  std::int64_t id = 0;
  if (!m_metrics.timed(StoreOp::Write, [&] { return m_store.addRequest(r, id); }))
    log().write("cannot record a request", "cannot record the request: " + m_store.lastError());
  return id;
}

Reply Server::record(const Request& req, std::uint64_t connection, std::int64_t requestId, Reply reply,
                     const std::string& note) {
  const int status = static_cast<int>(reply.res.result_int());
  if (requestId && !m_metrics.timed(StoreOp::Write, [&] { return m_store.setStatus(requestId, status); }))
    log().write("cannot record a status", "cannot record the status: " + m_store.lastError());
  const std::string method(req.method_string()), target(req.target().substr(0, Store::kMaxTarget));
  const std::string line = "#" + std::to_string(connection) + " " + method + " " + target + " -> " +
                           std::to_string(status) + (note.empty() ? "" : ": ") + note;
  if (status >= 400 && status < 500 && req.method() == http::verb::post &&
      req.target().substr(0, req.target().find('?')) == "/v2/do" && note.rfind("injected", 0) != 0)
    keepRefused(req, requestId, status, note);
  // Refusals are what anyone can cause at any rate: one line of a kind a minute.
  if (status >= 400) {
    log().write(std::to_string(status) + " " + kindOf(note), line);
  } else {
    std::fprintf(stderr, "ovl-statsd: %s\n", line.c_str());
    std::fflush(stderr);
  }
  reply.res.version(req.version() ? req.version() : 11);
  if (req.method() == http::verb::head) reply.res.body().clear();
  reply.res.prepare_payload();
  return reply;
}

void Server::keepRefused(const Request& req, std::int64_t requestId, int status, const std::string& note) {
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
  r.body = req.body();  // the store keeps its first bytes
  r.bodyBytes = static_cast<std::int64_t>(req.body().size());
  if (!m_metrics.timed(StoreOp::Write, [&] { return m_store.addRefused(requestId, r); }))
    log().write("cannot record a refused post", "cannot record the refused post: " + m_store.lastError());
}

Reply Server::refuse(const Request& req, std::uint64_t connection, http::status status, const char* why) {
  Reply r = textReply(status, std::string(why) + "\n");
  return record(req, connection, begin(req, connection), std::move(r), why);
}

Reply Server::handle(const Request& req, std::uint64_t connection) {
  const std::string target(req.target());
  const std::size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
  const std::string method(req.method_string());
  std::string note;
  Reply reply;
  const std::int64_t requestId = begin(req, connection);

  if (path.rfind("/_admin", 0) == 0) {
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
    reply.res.keep_alive(req.keep_alive());
    return record(req, connection, requestId, std::move(reply), note);
  }

  const std::optional<Fault> fault = m_faults.hit(method, path);
  if (fault && fault->status) {
    reply = textReply(static_cast<http::status>(*fault->status), "injected fault\n");
    note = "injected status";
  } else if (fault && fault->redirect) {
    reply = textReply(http::status::found, "moved\n");
    reply.res.set(http::field::location, *fault->redirect);
    note = "injected redirect to " + *fault->redirect;
  } else if (path == "/v2/do") {
    if (req.method() == http::verb::head) reply = textReply(http::status::ok, "");
    else if (req.method() == http::verb::post) reply = upload(req, requestId, note);
    else reply = textReply(http::status::method_not_allowed, "HEAD or POST\n"), note = "method not allowed";
  } else if (path == "/v2/server_status" || path == "/v2/server_status/") {
    if (req.method() == http::verb::get) reply = strategy(query, fault ? &*fault : nullptr, note);
    else reply = textReply(http::status::method_not_allowed, "GET\n"), note = "method not allowed";
  } else {
    reply = textReply(http::status::not_found, "not found\n");
    note = "not found";
  }

  if (fault) {
    if (fault->body) reply.res.body() = *fault->body;
    if (fault->bodyBytes) reply.res.body().resize(static_cast<std::size_t>(*fault->bodyBytes), ' ');
    if (fault->noReply) reply.mode = Reply::Mode::NoReply;
    if (fault->closeAfterHeaders) reply.mode = Reply::Mode::CloseAfterHeaders;
    reply.delay = std::chrono::milliseconds(fault->delayMs);
    if (fault->noReply) note += note.empty() ? "injected: no reply" : "; injected: no reply";
    if (fault->closeAfterHeaders) note += note.empty() ? "injected: close after headers" : "; injected: close after headers";
  }
  reply.res.keep_alive(req.keep_alive());
  return record(req, connection, requestId, std::move(reply), note);
}

Reply Server::upload(const Request& req, std::int64_t requestId, std::string& note) {
  const std::string& body = req.body();
  ptree envelope, message;
  std::string error;
  if (!ZEL::json::readNarrow(body, envelope, error)) {
    note = "body is not JSON: " + error;
    return textReply(http::status::bad_request, "the body is not JSON\n");
  }
  MessageRecord m;
  m.envelope = body;
  const auto data = envelope.get_optional<std::string>("data");
  const auto appId = envelope.get_optional<std::string>("app_id");
  if (data && appId) {
    m.appId = readInt32(*appId);
    if (!m.appId) {
      note = "app_id is not a number";
      return textReply(http::status::bad_request, "app_id is not a 32-bit number\n");
    }
    const std::string key = m_config.keyOf(*m.appId).value_or("");
    std::string plain;
    m.deciphered = decryptMsg(m_cipher, *data, plain, key) && ZEL::json::readNarrow(plain, message, error);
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
    note = "body is not an envelope";
    return textReply(http::status::bad_request, "the body is not an envelope\n");
  }
  if (m.message) {
    // Nothing out of range is stored: the page computes with these numbers.
    if (const std::string why = badNumber(message); !why.empty()) {
      note = why;
      return textReply(http::status::bad_request, why + "\n");
    }
  }
  std::vector<ActionRecord> actions;
  if (m.message) {
    m.msgType = message.get<std::string>("msg_type", "");
    if (const auto list = message.get_child_optional("actions")) {
      for (const auto& [_, a] : *list)
        actions.push_back({a.get<std::string>("key", ""), a.get<std::string>("count", ""),
                           a.get<std::string>("data", ""), a.get<std::string>("timestamp", "")});
    }
  }
  std::int64_t id = 0;
  if (!m_metrics.timed(StoreOp::Write, [&] { return m_store.addMessage(requestId, m, actions, id); })) {
    note = "cannot store the message: " + m_store.lastError();
    return textReply(http::status::internal_server_error, "cannot store the message\n");
  }
  m_metrics.received(m.msgType, m.message.has_value());
  note = "message " + std::to_string(id) + (m.bare ? " (bare)" : "") +
         (m.appId ? ", app " + std::to_string(*m.appId) : "") + ", type " + m.msgType + ", " +
         std::to_string(actions.size()) + " actions";
  if (!m.bare && !m.deciphered) {
    note = "data does not decipher (message " + std::to_string(id) + ", app " + std::to_string(*m.appId) + ")";
    return textReply(http::status::bad_request, "the data does not decipher with the key of this app_id\n");
  }
  return textReply(http::status::ok, "ok\n");
}

Reply Server::strategy(const std::string& query, const Fault* fault, std::string& note) {
  const auto typeText = queryValue(query, "type");
  const auto type = typeText ? readInteger(*typeText, 100, 103) : std::nullopt;
  if (!type) {
    note = "no such strategy";
    return textReply(http::status::bad_request, "type must be 100, 101, 102 or 103\n");
  }
  const std::string reply = strategyReply(m_config, static_cast<int>(*type), m_cipher, fault);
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
    const auto after = afterText ? readInteger(*afterText, 0, INT64_MAX) : std::optional<std::int64_t>(0);
    if (!after) {
      note = "after is no message id";
      return textReply(http::status::bad_request, "after must be a message id\n");
    }
    std::vector<MessageRecord> messages;
    if (!m_store.messagesAfter(*after, limits().messagesPerPage, messages))
      return textReply(http::status::internal_server_error, m_store.lastError() + "\n");
    std::string out = "[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      out += i ? ",\n" : "\n";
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
    if (!parseConfig(req.body(), config, error) || !strategiesFit(config, error)) {
      note = "bad configuration: " + error;
      return textReply(http::status::bad_request, "bad configuration: " + error + "\n");
    }
    m_config = std::move(config);
    note = "configuration replaced";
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
  note = "not found";
  return textReply(http::status::not_found, "not found\n");
}

}  // namespace statsd
