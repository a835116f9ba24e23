#include "peers/statsd/PgStore.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>

#include "peers/statsd/Numbers.h"
#include "peers/statsd/Text.h"

namespace statsd {

namespace {

// Any number will do, as long as it is this program's alone: it serialises the servers that
// create or upgrade the tables at the same moment.
constexpr long long kSchemaLock = 0x6f766c73;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS requests(id bigserial PRIMARY KEY, received bigint NOT NULL, connection bigint,"
    " method bytea, target bytea, content_type bytea, connection_header bytea, body_bytes bigint, status integer);"
    "CREATE TABLE IF NOT EXISTS messages(id bigserial PRIMARY KEY, request_id bigint, received bigint NOT NULL,"
    " app_id bigint, bare boolean, deciphered boolean, msg_type bytea, envelope bytea, message bytea, machine_id bigint);"
    "CREATE TABLE IF NOT EXISTS actions(id bigserial PRIMARY KEY, message_id bigint NOT NULL, seq integer, key bytea,"
    " count bytea, data bytea, timestamp bytea);"
    "CREATE INDEX IF NOT EXISTS actions_message ON actions(message_id);"
    "CREATE INDEX IF NOT EXISTS messages_received ON messages(received);"
    "CREATE INDEX IF NOT EXISTS requests_received ON requests(received);"
    "CREATE INDEX IF NOT EXISTS messages_machine ON messages(machine_id);"
    "CREATE TABLE IF NOT EXISTS machines(id bigserial PRIMARY KEY, device_id bytea UNIQUE NOT NULL);"
    "CREATE TABLE IF NOT EXISTS refused(id bigserial PRIMARY KEY, received bigint NOT NULL, request_id bigint,"
    " status integer, reason bytea, code bytea, body bytea, body_bytes bigint);"
    "CREATE TABLE IF NOT EXISTS config(id integer PRIMARY KEY CHECK (id = 1), version bigint NOT NULL, text text);"
    // The bytes of a message as JSON, none when they are no JSON (in UTF-8); a number in a text,
    // 0 when it is none: what SQLite's json_extract and CAST give, for the page's counts.
    "CREATE OR REPLACE FUNCTION ovl_json(b bytea) RETURNS jsonb LANGUAGE plpgsql IMMUTABLE AS $$"
    " BEGIN RETURN convert_from(b, 'UTF8')::jsonb; EXCEPTION WHEN others THEN RETURN NULL; END $$;"
    "CREATE OR REPLACE FUNCTION ovl_int(t text) RETURNS bigint LANGUAGE plpgsql IMMUTABLE AS $$"
    " BEGIN RETURN t::bigint; EXCEPTION WHEN others THEN RETURN 0; END $$;";

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A value as COPY's text form takes it: bytes as \x and hexadecimal, with the backslash doubled.
void copyBytes(std::string& out, const std::string& bytes) {
  static const char* const kHex = "0123456789abcdef";
  out += "\\\\x";
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

void copyNumber(std::string& out, std::int64_t n) { out += std::to_string(n); }

// Bytes as a parameter of bytea's text form.
std::string byteaParam(const std::string& bytes) {
  std::string out;
  copyBytes(out, bytes);
  return out.substr(1);  // one backslash: a parameter is no COPY field
}

// The first max characters of a UTF-8 text (the SQLite store's substr counts characters).
std::string firstChars(const std::string& text, std::size_t max) {
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max) break;
  }
  return text.substr(0, i);
}

// The parameters of a statement, numbered as they are added.
struct Params {
  std::vector<std::string> values;
  std::string add(std::string v) {
    values.push_back(std::move(v));
    return "$" + std::to_string(values.size());
  }
};

const char* messageKind(const std::optional<MessageKind>& kind) {
  if (!kind) return "";
  switch (*kind) {
    case MessageKind::Event: return " AND msg_type IN ('0'::bytea, '1'::bytea, '2'::bytea, '3'::bytea, '4'::bytea)";
    case MessageKind::Action: return " AND msg_type = '5'::bytea";
    case MessageKind::Machine: return " AND msg_type = '7'::bytea";
  }
  return "";
}

const char* reportKind(const std::optional<MessageKind>& kind) {
  if (!kind) return "";
  switch (*kind) {
    case MessageKind::Event: return " AND action = 0";
    case MessageKind::Action: return " AND action = 1";
    case MessageKind::Machine: return " AND false";  // a description is no report
  }
  return "";
}

// The terms of a filter on messages, by the time they were received.
std::string messageFilter(const ViewFilter& f, Params& p) {
  std::string w;
  if (f.app) w += " AND ovl_json(message)->>'app_name' = " + p.add(*f.app);
  if (f.machine) w += " AND machine_id = " + p.add(std::to_string(*f.machine)) + "::bigint";
  if (f.from) w += " AND received >= " + p.add(std::to_string(*f.from)) + "::bigint";
  if (f.to) w += " AND received < " + p.add(std::to_string(*f.to)) + "::bigint";
  return w + messageKind(f.kind);
}

// The terms of a filter on reports, by their own time stamps.
std::string reportFilter(const ViewFilter& f, Params& p) {
  std::string w;
  if (f.app) w += " AND name = " + p.add(*f.app);
  if (f.machine) w += " AND machine = " + p.add(std::to_string(*f.machine)) + "::bigint";
  if (f.from) w += " AND t >= " + p.add(std::to_string(*f.from)) + "::bigint";
  if (f.to) w += " AND t < " + p.add(std::to_string(*f.to)) + "::bigint";
  return w + reportKind(f.kind);
}

std::string bytesOf(PGresult* r, int row, int col) {
  std::size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col)), &n);
  if (!raw) return {};
  std::string s(reinterpret_cast<const char*>(raw), n);
  PQfreemem(raw);
  return s;
}

std::int64_t numberOf(PGresult* r, int row, int col) {
  return PQgetisnull(r, row, col) ? 0 : std::strtoll(PQgetvalue(r, row, col), nullptr, 10);
}

// The row of a message as its columns are listed in kMessageColumns.
// A message's columns; its texts cut to cut bytes when cut (four a character at most).
std::string messageColumns(std::size_t cut) {
  const std::string n = std::to_string(cut * 4);
  return std::string("SELECT id, app_id, bare, deciphered, msg_type, ") +
         (cut ? "substring(envelope from 1 for " + n + "), substring(message from 1 for " + n + ")" : "envelope, message") +
         ", received, machine_id, length(coalesce(message, envelope)) FROM messages";
}

MessageRecord messageOf(PGresult* r, int row) {
  MessageRecord m;
  m.id = numberOf(r, row, 0);
  if (!PQgetisnull(r, row, 1)) m.appId = numberOf(r, row, 1);
  m.bare = *PQgetvalue(r, row, 2) == 't';
  m.deciphered = *PQgetvalue(r, row, 3) == 't';
  m.msgType = bytesOf(r, row, 4);
  m.envelope = bytesOf(r, row, 5);
  if (!PQgetisnull(r, row, 6)) m.message = bytesOf(r, row, 6);
  m.received = numberOf(r, row, 7);
  if (!PQgetisnull(r, row, 8)) m.machine = numberOf(r, row, 8);
  m.textBytes = numberOf(r, row, 9);
  return m;
}

// Every event and action row with its application and time stamp, as the SQLite store counts them.
const char* const kReports =
    "(WITH m AS MATERIALIZED (SELECT id, app_id, machine_id, bare, deciphered, msg_type, ovl_json(message) AS j FROM messages"
    "  WHERE message IS NOT NULL)"
    " SELECT coalesce(j->>'app_name', '') AS name, coalesce(j->>'app_version', '') AS version, app_id,"
    "  machine_id AS machine, 0 AS action,"
    "  ovl_int(j->>'timestamp') AS t FROM m"
    "  WHERE (deciphered OR bare) AND msg_type IN ('0'::bytea, '1'::bytea, '2'::bytea, '3'::bytea, '4'::bytea)"
    "  AND j IS NOT NULL"
    " UNION ALL"
    " SELECT coalesce(m.j->>'app_name', ''), coalesce(m.j->>'app_version', ''), m.app_id, m.machine_id, 1,"
    "  ovl_int(convert_from(a.timestamp, 'UTF8'))"
    "  FROM actions a JOIN m ON m.id = a.message_id WHERE m.j IS NOT NULL) AS reports";

const std::string kInRange = "(t >= 0 AND t < " + std::to_string(kTimeLimit) + ")";

}  // namespace

PgStore::~PgStore() {
  for (Link* l : {&m_writer, &m_reader})
    if (l->conn) PQfinish(l->conn);
}

namespace {

bool connect(PgStore::Link& link, const std::string& url) {
  if (link.conn && PQstatus(link.conn) == CONNECTION_OK) return true;
  if (link.conn) {
    PQreset(link.conn);
  } else {
    link.conn = PQconnectdb(url.c_str());
  }
  if (PQstatus(link.conn) != CONNECTION_OK) {
    link.error = std::string("cannot connect: ") + PQerrorMessage(link.conn);
    while (!link.error.empty() && link.error.back() == '\n') link.error.pop_back();
    return false;
  }
  // The store's texts are bytes; what little is text (names from the messages) is UTF-8.
  PQsetClientEncoding(link.conn, "UTF8");
  // "already exists, skipping" and the like are no news.
  PQsetNoticeProcessor(link.conn, [](void*, const char*) {}, nullptr);
  return true;
}

std::string errorOf(PGconn* conn) {
  std::string e = PQerrorMessage(conn);
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e;
}

// Runs a statement on a link with text parameters; null (with the link's error) when it fails.
// A link whose connection broke is opened again first, and the statement run again once (retry).
Result exec(PgStore::Link& link, const std::string& url, const std::string& sql,
            const std::vector<std::string>& params = {}, bool retry = true) {
  for (int attempt = 0; attempt < (retry ? 2 : 1); ++attempt) {
    if (!connect(link, url)) continue;
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    // Without parameters, a text of several statements may go at once.
    Result r(params.empty() ? PQexec(link.conn, sql.c_str())
                            : PQexecParams(link.conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                           values.data(), nullptr, nullptr, 0));
    const auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    link.error = errorOf(link.conn);
    // Only a broken connection is worth a second try; a refused statement stays refused.
    if (PQstatus(link.conn) == CONNECTION_OK) break;
  }
  return nullptr;
}

// Sends rows of COPY's text form to a table.
bool copy(PgStore::Link& link, const std::string& into, const std::string& rows) {
  Result start(PQexec(link.conn, ("COPY " + into + " FROM STDIN").c_str()));
  if (!start || PQresultStatus(start.get()) != PGRES_COPY_IN) return link.error = errorOf(link.conn), false;
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t at = 0; at < rows.size(); at += kChunk) {
    if (PQputCopyData(link.conn, rows.data() + at, static_cast<int>(std::min(kChunk, rows.size() - at))) != 1)
      return link.error = errorOf(link.conn), false;
  }
  if (PQputCopyEnd(link.conn, nullptr) != 1) return link.error = errorOf(link.conn), false;
  bool ok = true;
  while (PGresult* r = PQgetResult(link.conn)) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) ok = false;
    PQclear(r);
  }
  if (!ok) link.error = errorOf(link.conn);
  return ok;
}

// n fresh ids of a table's sequence, in order.
bool newIds(PgStore::Link& link, const std::string& url, const char* table, std::size_t n, std::vector<std::int64_t>& ids) {
  Result r = exec(link, url, std::string("SELECT nextval(pg_get_serial_sequence('") + table + "', 'id')) FROM generate_series(1, $1)",
                  {std::to_string(n)}, false);
  if (!r || static_cast<std::size_t>(PQntuples(r.get())) != n) return false;
  ids.clear();
  for (int i = 0; i < PQntuples(r.get()); ++i) ids.push_back(numberOf(r.get(), i, 0));
  std::sort(ids.begin(), ids.end());
  return true;
}

}  // namespace

bool PgStore::fail(Link& link, const std::string& what) {
  std::lock_guard<std::mutex> hold(m_errorLock);
  m_error = what.empty() ? link.error : what + ": " + link.error;
  return false;
}

std::string PgStore::lastError() {
  std::lock_guard<std::mutex> hold(m_errorLock);
  return m_error;
}

bool PgStore::open(const std::string& url, std::string& error) {
  m_url = url;
  std::lock_guard<std::mutex> hold(m_writer.lock);
  Link& l = m_writer;
  const auto failed = [&] { return error = l.error, false; };
  if (!exec(l, url, "SELECT pg_advisory_lock(" + std::to_string(kSchemaLock) + ")")) return failed();
  bool ok = exec(l, url, "CREATE TABLE IF NOT EXISTS schema_version(version integer NOT NULL)") != nullptr;
  Result v = ok ? exec(l, url, "SELECT coalesce(max(version), 0) FROM schema_version") : nullptr;
  const std::int64_t version = v ? numberOf(v.get(), 0, 0) : -1;
  if (version > kSchemaVersion) {
    l.error = "the store's tables are of version " + std::to_string(version) + ", newer than this server's " +
              std::to_string(kSchemaVersion);
    ok = false;
  } else if (v && version < kSchemaVersion) {
    // Version 1 is the first: there is nothing older to bring up yet.
    ok = exec(l, url, kSchema) && exec(l, url, "DELETE FROM schema_version") &&
         exec(l, url, "INSERT INTO schema_version(version) VALUES($1)", {std::to_string(kSchemaVersion)});
  } else {
    ok = v != nullptr;
  }
  const std::string why = l.error;
  exec(l, url, "SELECT pg_advisory_unlock(" + std::to_string(kSchemaLock) + ")");
  l.error = why;
  if (!ok) return failed();
  std::lock_guard<std::mutex> holdReader(m_reader.lock);
  if (!connect(m_reader, url)) return error = m_reader.error, false;
  return keepBoundsLocked(error);
}

bool PgStore::write(std::vector<Write>& batch) {
  std::lock_guard<std::mutex> hold(m_writer.lock);
  bool again = false;
  if (writeOnce(batch, again)) return true;
  // A connection lost before COMMIT was sent took nothing with it: the batch goes on a new one.
  if (again && connect(m_writer, m_url) && writeOnce(batch, again)) return true;
  return fail(m_writer, "cannot write");
}

bool PgStore::writeOnce(std::vector<Write>& batch, bool& again) {
  Link& l = m_writer;
  again = false;
  if (!connect(l, m_url)) return again = true, false;
  const auto broken = [&] {
    again = PQstatus(l.conn) != CONNECTION_OK;
    if (!again) exec(l, m_url, "ROLLBACK", {}, false);
    return false;
  };
  if (!exec(l, m_url, "BEGIN", {}, false)) return broken();
  std::size_t messages = 0;
  for (const Write& w : batch) messages += w.message ? 1 : 0;
  std::vector<std::int64_t> requestIds, messageIds;
  if (!newIds(l, m_url, "requests", batch.size(), requestIds)) return broken();
  if (messages && !newIds(l, m_url, "messages", messages, messageIds)) return broken();
  // The machines of the batch's device ids, each a row of its own, in one statement; in order,
  // so that servers adding the same new ones at once wait for each other rather than deadlock.
  std::map<std::string, std::int64_t> machines;
  for (const Write& w : batch)
    if (w.message && w.message->deviceId) machines.emplace(*w.message->deviceId, 0);
  if (!machines.empty()) {
    Params p;
    std::string sql = "INSERT INTO machines(device_id) VALUES";
    for (const auto& [device, _] : machines) {
      sql += p.values.empty() ? "(" : ", (";
      sql += p.add(byteaParam(device)) + "::bytea)";
    }
    sql += " ON CONFLICT (device_id) DO UPDATE SET device_id = excluded.device_id RETURNING id, device_id";
    Result r = exec(l, m_url, sql, p.values, false);
    if (!r) return broken();
    for (int i = 0; i < PQntuples(r.get()); ++i) machines[bytesOf(r.get(), i, 1)] = numberOf(r.get(), i, 0);
  }
  const std::int64_t received = now();
  std::string requests, rows, actions;
  std::size_t m = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Write& w = batch[i];
    const RequestRecord& r = w.request;
    w.requestId = requestIds[i];
    copyNumber(requests, w.requestId);
    requests += '\t';
    copyNumber(requests, received);
    requests += '\t';
    copyNumber(requests, static_cast<std::int64_t>(r.connection));
    for (const std::string* t : {&r.method, &r.target, &r.contentType, &r.connectionHeader}) {
      requests += '\t';
      copyBytes(requests, t == &r.target ? t->substr(0, kMaxTarget) : *t);
    }
    requests += '\t';
    copyNumber(requests, r.bodyBytes);
    requests += '\t';
    copyNumber(requests, r.status);
    requests += '\n';
    if (!w.message) continue;
    const MessageRecord& msg = *w.message;
    w.messageId = messageIds[m++];
    copyNumber(rows, w.messageId);
    rows += '\t';
    copyNumber(rows, w.requestId);
    rows += '\t';
    copyNumber(rows, received);
    rows += '\t';
    if (msg.appId) copyNumber(rows, *msg.appId);
    else rows += "\\N";
    rows += msg.bare ? "\tt\t" : "\tf\t";
    rows += msg.deciphered ? "t\t" : "f\t";
    copyBytes(rows, msg.msgType);
    rows += '\t';
    copyBytes(rows, msg.envelope);
    rows += '\t';
    if (msg.message) copyBytes(rows, *msg.message);
    else rows += "\\N";
    rows += '\t';
    if (msg.deviceId) copyNumber(rows, machines[*msg.deviceId]);
    else rows += "\\N";
    rows += '\n';
    for (std::size_t a = 0; a < w.actions.size(); ++a) {
      const ActionRecord& row = w.actions[a];
      copyNumber(actions, w.messageId);
      actions += '\t';
      copyNumber(actions, static_cast<std::int64_t>(a));
      for (const std::string* t : {&row.key, &row.count, &row.data, &row.timestamp}) {
        actions += '\t';
        copyBytes(actions, *t);
      }
      actions += '\n';
    }
  }
  if (!copy(l, "requests(id, received, connection, method, target, content_type, connection_header, body_bytes, status)",
            requests))
    return broken();
  if (!rows.empty() &&
      !copy(l, "messages(id, request_id, received, app_id, bare, deciphered, msg_type, envelope, message, machine_id)",
            rows))
    return broken();
  if (!actions.empty() && !copy(l, "actions(message_id, seq, key, count, data, timestamp)", actions)) return broken();
  // From here a lost connection may have committed or not: the caller answers that it failed.
  return exec(l, m_url, "COMMIT", {}, false) != nullptr;
}

bool PgStore::saveConfig(const std::string& text, std::int64_t& version) {
  std::lock_guard<std::mutex> hold(m_writer.lock);
  Result r = exec(m_writer, m_url,
                  "INSERT INTO config(id, version, text) VALUES(1, 1, $1)"
                  " ON CONFLICT(id) DO UPDATE SET version = config.version + 1, text = excluded.text RETURNING version",
                  {text});
  if (!r || PQntuples(r.get()) != 1) return fail(m_writer, "cannot save the configuration");
  version = numberOf(r.get(), 0, 0);
  return true;
}

bool PgStore::loadConfig(std::string& text, std::int64_t& version) {
  std::lock_guard<std::mutex> hold(m_reader.lock);
  Result r = exec(m_reader, m_url, "SELECT version, text FROM config WHERE id = 1");
  if (!r) return fail(m_reader, "");
  version = PQntuples(r.get()) ? numberOf(r.get(), 0, 0) : 0;
  text = PQntuples(r.get()) ? PQgetvalue(r.get(), 0, 1) : "";
  return true;
}

bool PgStore::deleteBefore(std::int64_t received) {
  std::lock_guard<std::mutex> hold(m_writer.lock);
  Link& l = m_writer;
  const std::string t = std::to_string(received);
  Result r = exec(l, m_url,
                  "WITH m AS (DELETE FROM messages WHERE received < $1 RETURNING id, machine_id),"
                  " a AS (DELETE FROM actions WHERE message_id IN (SELECT id FROM m) RETURNING 1),"
                  " q AS (DELETE FROM requests WHERE received < $1 RETURNING 1),"
                  // A machine goes with its last message.
                  " c AS (DELETE FROM machines WHERE id IN (SELECT machine_id FROM m) AND NOT EXISTS"
                  "  (SELECT 1 FROM messages x WHERE x.machine_id = machines.id AND x.received >= $1) RETURNING 1)"
                  " SELECT (SELECT count(*) FROM m), (SELECT coalesce(max(id), 0) FROM m), (SELECT count(*) FROM a),"
                  " (SELECT count(*) FROM q)",
                  {t});
  if (!r) return fail(l, "");
  const std::int64_t messages = numberOf(r.get(), 0, 0), requests = numberOf(r.get(), 0, 3);
  if (messages || requests)
    std::fprintf(stderr,
                 "ovl-statsd: retention: deleted %lld messages (ids up to %lld) with %lld action rows and %lld requests "
                 "received before %lld\n",
                 static_cast<long long>(messages), static_cast<long long>(numberOf(r.get(), 0, 1)),
                 static_cast<long long>(numberOf(r.get(), 0, 2)), static_cast<long long>(requests),
                 static_cast<long long>(received));
  return true;
}

bool PgStore::keepBounds() {
  std::lock_guard<std::mutex> hold(m_writer.lock);
  std::string error;
  if (keepBoundsLocked(error)) return true;
  std::lock_guard<std::mutex> holdError(m_errorLock);
  m_error = error;
  return false;
}

bool PgStore::keepBoundsLocked(std::string& error) {
  Link& l = m_writer;
  const std::string rows = std::to_string(m_bounds.rows), bytes = std::to_string(m_bounds.bytes);
  const std::string keepRows = std::to_string(m_bounds.rows - m_bounds.rows / 10),
                    keepBytes = std::to_string(m_bounds.bytes - m_bounds.bytes / 10);
  // The oldest requests past the bound, down to nine tenths of it.
  Result q = exec(l, m_url,
                  "WITH n AS (SELECT count(*) AS n FROM requests),"
                  " d AS (DELETE FROM requests WHERE (SELECT n FROM n) > $1::bigint AND id <= (SELECT id FROM requests"
                  "  ORDER BY id OFFSET greatest((SELECT n FROM n) - $2::bigint - 1, 0) LIMIT 1) RETURNING 1)"
                  " SELECT count(*) FROM d",
                  {rows, keepRows});
  if (!q) return error = l.error, false;
  if (const std::int64_t gone = numberOf(q.get(), 0, 0))
    std::fprintf(stderr, "ovl-statsd: store bound: deleted the %lld oldest requests, to keep at most %s\n",
                 static_cast<long long>(gone), rows.c_str());
  const std::string refused = std::to_string(m_bounds.refusedRows),
                    keepRefused = std::to_string(m_bounds.refusedRows - m_bounds.refusedRows / 10);
  Result f = exec(l, m_url,
                  "WITH n AS (SELECT count(*) AS n FROM refused),"
                  " d AS (DELETE FROM refused WHERE (SELECT n FROM n) > $1::bigint AND id <= (SELECT id FROM refused"
                  "  ORDER BY id OFFSET greatest((SELECT n FROM n) - $2::bigint - 1, 0) LIMIT 1) RETURNING 1)"
                  " SELECT count(*) FROM d",
                  {refused, keepRefused});
  if (!f) return error = l.error, false;
  if (const std::int64_t gone = numberOf(f.get(), 0, 0))
    std::fprintf(stderr, "ovl-statsd: store bound: deleted the %lld oldest refused posts, to keep at most %s\n",
                 static_cast<long long>(gone), refused.c_str());
  // The oldest messages, with their action rows, until both bounds hold with a tenth free; the newest stays.
  Result t = exec(l, m_url,
                  "SELECT count(*), coalesce(sum(length(envelope) + coalesce(length(message), 0)), 0) FROM messages");
  if (!t) return error = l.error, false;
  const std::int64_t count = numberOf(t.get(), 0, 0), total = numberOf(t.get(), 0, 1);
  if (count <= m_bounds.rows && total <= m_bounds.bytes) return true;
  Result cut = exec(l, m_url,
                    "WITH s AS (SELECT id, row_number() OVER w AS n, sum(length(envelope) + coalesce(length(message), 0))"
                    "  OVER w AS b FROM messages WINDOW w AS (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW))"
                    " SELECT id, b FROM s WHERE ($1::bigint - n <= $3::bigint AND $2::bigint - b <= $4::bigint)"
                    "  OR n = $1::bigint - 1 ORDER BY id LIMIT 1",
                    {std::to_string(count), std::to_string(total), keepRows, keepBytes});
  if (!cut) return error = l.error, false;
  if (PQntuples(cut.get()) == 0) return true;
  const std::string last = PQgetvalue(cut.get(), 0, 0);
  Result d = exec(l, m_url,
                  "WITH a AS (DELETE FROM actions WHERE message_id <= $1::bigint RETURNING 1),"
                  " m AS (DELETE FROM messages WHERE id <= $1::bigint"
                  "  RETURNING machine_id, length(envelope) + coalesce(length(message), 0) AS b),"
                  // A machine goes with its last message.
                  " c AS (DELETE FROM machines WHERE id IN (SELECT machine_id FROM m) AND NOT EXISTS"
                  "  (SELECT 1 FROM messages x WHERE x.machine_id = machines.id AND x.id > $1::bigint) RETURNING 1)"
                  " SELECT (SELECT count(*) FROM m), (SELECT count(*) FROM a), (SELECT coalesce(sum(b), 0) FROM m),"
                  " (SELECT count(*) FROM c)",
                  {last});
  if (!d) return error = l.error, false;
  std::fprintf(stderr,
               "ovl-statsd: store bound: deleted the %lld oldest messages (ids up to %s) with %lld action rows, "
               "%lld machines, %lld bytes, to keep at most %s messages and %s bytes\n",
               static_cast<long long>(numberOf(d.get(), 0, 0)), last.c_str(),
               static_cast<long long>(numberOf(d.get(), 0, 1)), static_cast<long long>(numberOf(d.get(), 0, 3)),
               static_cast<long long>(numberOf(d.get(), 0, 2)),
               rows.c_str(), bytes.c_str());
  return true;
}

bool PgStore::readMessages(const std::string& sql, const std::vector<std::string>& params, std::size_t maxText,
                           std::vector<MessageRecord>& out) {
  std::lock_guard<std::mutex> hold(m_reader.lock);
  Result r = exec(m_reader, m_url, sql, params);
  if (!r) return fail(m_reader, "");
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    out.push_back(messageOf(r.get(), i));
    if (maxText) {
      out.back().envelope = firstChars(out.back().envelope, maxText);
      if (out.back().message) out.back().message = firstChars(*out.back().message, maxText);
    }
  }
  return true;
}

bool PgStore::messagesAfter(std::int64_t after, int limit, std::vector<MessageRecord>& out) {
  return readMessages(messageColumns(0) + " WHERE id > $1 ORDER BY id LIMIT $2",
                      {std::to_string(after), std::to_string(limit)}, 0, out);
}

bool PgStore::lastMessages(const ViewFilter& filter, int limit, std::size_t maxText, std::vector<MessageRecord>& out) {
  Params p;
  const std::string where = messageFilter(filter, p);
  return readMessages(messageColumns(maxText) + " WHERE true" + where + " ORDER BY id DESC LIMIT " +
                          p.add(std::to_string(limit)),
                      p.values, maxText, out);
}

bool PgStore::machineDescriptions(const ViewFilter& filter, int limit, std::vector<MessageRecord>& out) {
  Params p;
  const std::string machine = filter.machine ? " AND machine_id = " + p.add(std::to_string(*filter.machine)) + "::bigint" : "";
  return readMessages(messageColumns(0) +
                          " WHERE id IN (SELECT max(id) FROM messages WHERE msg_type = '7'::bytea AND (deciphered OR bare)"
                          " AND ovl_json(message) IS NOT NULL AND machine_id IS NOT NULL" + machine +
                          " GROUP BY machine_id) ORDER BY id DESC LIMIT " + p.add(std::to_string(limit)),
                      p.values, 0, out);
}

bool PgStore::appSummaries(const ViewFilter& filter, int limit, std::vector<AppSummary>& out) {
  Params p;
  const std::string where = reportFilter(filter, p);
  std::lock_guard<std::mutex> hold(m_reader.lock);
  Result r = exec(m_reader, m_url,
                  "SELECT name, version, machine, max(app_id), count(*) FILTER (WHERE action = 0),"
                  " count(*) FILTER (WHERE action = 1), coalesce(min(t) FILTER (WHERE " + kInRange + "), 0),"
                  " coalesce(max(t) FILTER (WHERE " + kInRange + "), 0), count(*) FILTER (WHERE NOT coalesce(" +
                      kInRange + ", false)) FROM " + kReports + " WHERE true" + where +
                      " GROUP BY name, version, machine ORDER BY name COLLATE \"C\", version COLLATE \"C\", machine LIMIT " +
                      p.add(std::to_string(limit)),
                  p.values);
  if (!r) return fail(m_reader, "");
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    AppSummary a;
    a.name = PQgetvalue(r.get(), i, 0);
    a.version = PQgetvalue(r.get(), i, 1);
    if (!PQgetisnull(r.get(), i, 2)) a.machine = numberOf(r.get(), i, 2);
    if (!PQgetisnull(r.get(), i, 3)) a.appId = numberOf(r.get(), i, 3);
    a.events = numberOf(r.get(), i, 4);
    a.actions = numberOf(r.get(), i, 5);
    a.first = numberOf(r.get(), i, 6);
    a.last = numberOf(r.get(), i, 7);
    a.outOfRange = numberOf(r.get(), i, 8);
    out.push_back(std::move(a));
  }
  return true;
}

bool PgStore::reportBuckets(const ViewFilter& filter, std::int64_t from, std::int64_t width, int limit,
                            std::vector<ReportBucket>& out) {
  Params p;
  const std::string f = p.add(std::to_string(from)) + "::bigint", w = p.add(std::to_string(width > 0 ? width : 1)) + "::bigint";
  const std::string where = reportFilter(filter, p);
  std::lock_guard<std::mutex> hold(m_reader.lock);
  Result r = exec(m_reader, m_url,
                  "SELECT name, version, machine, action, (t - " + f + ") / " + w + " AS b, count(*) FROM " + kReports +
                      " WHERE t >= " + f + " AND " + kInRange + where +
                      " GROUP BY name, version, machine, action, b"
                      " ORDER BY name COLLATE \"C\", version COLLATE \"C\", machine, action, b LIMIT " +
                      p.add(std::to_string(limit)),
                  p.values);
  if (!r) return fail(m_reader, "");
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    ReportBucket b;
    b.name = PQgetvalue(r.get(), i, 0);
    b.version = PQgetvalue(r.get(), i, 1);
    if (!PQgetisnull(r.get(), i, 2)) b.machine = numberOf(r.get(), i, 2);
    b.action = numberOf(r.get(), i, 3) != 0;
    b.bucket = numberOf(r.get(), i, 4);
    b.count = numberOf(r.get(), i, 5);
    out.push_back(std::move(b));
  }
  return true;
}

bool PgStore::machineSummaries(const ViewFilter& filter, int limit, std::vector<MachineSummary>& out) {
  Params p;
  const std::string where = messageFilter(filter, p);
  std::lock_guard<std::mutex> hold(m_reader.lock);
  Result r = exec(m_reader, m_url,
                  "SELECT mc.id, mc.device_id, count(m.id), min(m.received), max(m.received),"
                  " (SELECT max(d.id) FROM messages d WHERE d.machine_id = mc.id AND d.msg_type = '7'::bytea"
                  " AND (d.deciphered OR d.bare) AND ovl_json(d.message) IS NOT NULL)"
                  " FROM machines mc JOIN (SELECT id, machine_id, received FROM messages WHERE true" + where +
                      ") m ON m.machine_id = mc.id GROUP BY mc.id ORDER BY mc.id LIMIT " + p.add(std::to_string(limit)),
                  p.values);
  if (!r) return fail(m_reader, "");
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    MachineSummary m;
    m.id = numberOf(r.get(), i, 0);
    m.deviceId = bytesOf(r.get(), i, 1);
    m.messages = numberOf(r.get(), i, 2);
    m.firstSeen = numberOf(r.get(), i, 3);
    m.lastSeen = numberOf(r.get(), i, 4);
    if (!PQgetisnull(r.get(), i, 5)) m.description = numberOf(r.get(), i, 5);
    out.push_back(std::move(m));
  }
  return true;
}

bool PgStore::refusedPosts(const ViewFilter& filter, int limit, std::vector<RefusedRecord>& out) {
  Params p;
  std::string where;
  if (filter.from) where += " AND received >= " + p.add(std::to_string(*filter.from)) + "::bigint";
  if (filter.to) where += " AND received < " + p.add(std::to_string(*filter.to)) + "::bigint";
  std::lock_guard<std::mutex> hold(m_reader.lock);
  Result r = exec(m_reader, m_url,
                  "SELECT id, received, status, reason, code, body, body_bytes FROM refused WHERE true" + where +
                      " ORDER BY id DESC LIMIT " + p.add(std::to_string(limit)),
                  p.values);
  if (!r) return fail(m_reader, "");
  for (int i = 0; i < PQntuples(r.get()); ++i)
    out.push_back({numberOf(r.get(), i, 0), numberOf(r.get(), i, 1), static_cast<int>(numberOf(r.get(), i, 2)),
                   bytesOf(r.get(), i, 3), bytesOf(r.get(), i, 4), bytesOf(r.get(), i, 5), numberOf(r.get(), i, 6)});
  return true;
}

bool PgStore::addRefused(std::int64_t requestId, const RefusedRecord& r) {
  std::lock_guard<std::mutex> hold(m_writer.lock);
  if (!exec(m_writer, m_url,
            "INSERT INTO refused(received, request_id, status, reason, code, body, body_bytes)"
            " VALUES($1, $2, $3, $4::bytea, $5::bytea, $6::bytea, $7)",
            {std::to_string(now()), std::to_string(requestId), std::to_string(r.status),
             byteaParam(cutText(r.reason, m_bounds.refusedText)), byteaParam(cutText(r.code, 64)),
             byteaParam(cutText(r.body, m_bounds.refusedText)), std::to_string(r.bodyBytes)}))
    return fail(m_writer, "cannot keep the refused post");
  return true;
}

bool PgStore::messageCount(std::int64_t& count) {
  std::lock_guard<std::mutex> hold(m_reader.lock);
  Result r = exec(m_reader, m_url, "SELECT count(*) FROM messages");
  if (!r) return fail(m_reader, "");
  count = numberOf(r.get(), 0, 0);
  return true;
}

}  // namespace statsd
