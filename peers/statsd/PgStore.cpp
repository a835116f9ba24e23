#include "peers/statsd/PgStore.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "peers/statsd/Numbers.h"

namespace statsd {

namespace {

// Any number will do, as long as it is this program's alone: it serialises the servers that
// create or upgrade the tables at the same moment.
constexpr long long kSchemaLock = 0x6f766c73;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS requests(id bigserial PRIMARY KEY, received bigint NOT NULL, connection bigint,"
    " method bytea, target bytea, content_type bytea, connection_header bytea, body_bytes bigint, status integer);"
    "CREATE TABLE IF NOT EXISTS messages(id bigserial PRIMARY KEY, request_id bigint, received bigint NOT NULL,"
    " app_id bigint, bare boolean, deciphered boolean, msg_type bytea, envelope bytea, message bytea);"
    "CREATE TABLE IF NOT EXISTS actions(id bigserial PRIMARY KEY, message_id bigint NOT NULL, seq integer, key bytea,"
    " count bytea, data bytea, timestamp bytea);"
    "CREATE INDEX IF NOT EXISTS actions_message ON actions(message_id);"
    "CREATE INDEX IF NOT EXISTS messages_received ON messages(received);"
    "CREATE INDEX IF NOT EXISTS requests_received ON requests(received);"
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
const char* const kMessageColumns =
    "SELECT id, app_id, bare, deciphered, msg_type, envelope, message, received FROM messages";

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
  return m;
}

// Every event and action row with its application and time stamp, as the SQLite store counts them.
const char* const kReports =
    "(WITH m AS MATERIALIZED (SELECT id, app_id, bare, deciphered, msg_type, ovl_json(message) AS j FROM messages"
    "  WHERE message IS NOT NULL)"
    " SELECT coalesce(j->>'app_name', '') AS name, coalesce(j->>'app_version', '') AS version, app_id, 0 AS action,"
    "  ovl_int(j->>'timestamp') AS t FROM m"
    "  WHERE (deciphered OR bare) AND msg_type IN ('0'::bytea, '1'::bytea, '2'::bytea, '3'::bytea, '4'::bytea)"
    "  AND j IS NOT NULL"
    " UNION ALL"
    " SELECT coalesce(m.j->>'app_name', ''), coalesce(m.j->>'app_version', ''), m.app_id, 1,"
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
      !copy(l, "messages(id, request_id, received, app_id, bare, deciphered, msg_type, envelope, message)", rows))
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
                  "WITH m AS (DELETE FROM messages WHERE received < $1 RETURNING id),"
                  " a AS (DELETE FROM actions WHERE message_id IN (SELECT id FROM m) RETURNING 1),"
                  " q AS (DELETE FROM requests WHERE received < $1 RETURNING 1)"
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
                  "  RETURNING length(envelope) + coalesce(length(message), 0) AS b)"
                  " SELECT (SELECT count(*) FROM m), (SELECT count(*) FROM a), (SELECT coalesce(sum(b), 0) FROM m)",
                  {last});
  if (!d) return error = l.error, false;
  std::fprintf(stderr,
               "ovl-statsd: store bound: deleted the %lld oldest messages (ids up to %s) with %lld action rows, "
               "%lld bytes, to keep at most %s messages and %s bytes\n",
               static_cast<long long>(numberOf(d.get(), 0, 0)), last.c_str(),
               static_cast<long long>(numberOf(d.get(), 0, 1)), static_cast<long long>(numberOf(d.get(), 0, 2)),
               rows.c_str(), bytes.c_str());
  return true;
}

bool PgStore::readMessages(const std::string& tail, std::int64_t after, int limit, std::vector<MessageRecord>& out) {
  std::lock_guard<std::mutex> hold(m_reader.lock);
  Result r = exec(m_reader, m_url, std::string(kMessageColumns) + tail, {std::to_string(after), std::to_string(limit)});
  if (!r) return fail(m_reader, "");
  for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(messageOf(r.get(), i));
  return true;
}

bool PgStore::messagesAfter(std::int64_t after, int limit, std::vector<MessageRecord>& out) {
  return readMessages(" WHERE id > $1 ORDER BY id LIMIT $2", after, limit, out);
}

bool PgStore::lastMessages(int limit, std::vector<MessageRecord>& out) {
  return readMessages(" WHERE id > $1 ORDER BY id DESC LIMIT $2", 0, limit, out);
}

bool PgStore::machineDescriptions(int limit, std::vector<MessageRecord>& out) {
  return readMessages(
      " WHERE id IN (SELECT max(id) FROM (SELECT id, ovl_json(message) AS j FROM messages WHERE msg_type = '7'::bytea"
      " AND (deciphered OR bare)) AS d WHERE j IS NOT NULL GROUP BY j->'device_id') AND id > $1 ORDER BY id DESC LIMIT $2",
      0, limit, out);
}

bool PgStore::appSummaries(int limit, std::vector<AppSummary>& out) {
  std::lock_guard<std::mutex> hold(m_reader.lock);
  Result r = exec(m_reader, m_url,
                  "SELECT name, version, max(app_id), count(*) FILTER (WHERE action = 0), count(*) FILTER (WHERE action = 1),"
                  " coalesce(min(t) FILTER (WHERE " + kInRange + "), 0), coalesce(max(t) FILTER (WHERE " + kInRange +
                      "), 0), count(*) FILTER (WHERE NOT coalesce(" + kInRange + ", false)) FROM " + kReports +
                      " GROUP BY name, version ORDER BY name COLLATE \"C\", version COLLATE \"C\" LIMIT $1",
                  {std::to_string(limit)});
  if (!r) return fail(m_reader, "");
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    AppSummary a;
    a.name = PQgetvalue(r.get(), i, 0);
    a.version = PQgetvalue(r.get(), i, 1);
    if (!PQgetisnull(r.get(), i, 2)) a.appId = numberOf(r.get(), i, 2);
    a.events = numberOf(r.get(), i, 3);
    a.actions = numberOf(r.get(), i, 4);
    a.first = numberOf(r.get(), i, 5);
    a.last = numberOf(r.get(), i, 6);
    a.outOfRange = numberOf(r.get(), i, 7);
    out.push_back(std::move(a));
  }
  return true;
}

bool PgStore::reportBuckets(std::int64_t from, std::int64_t width, int limit, std::vector<ReportBucket>& out) {
  std::lock_guard<std::mutex> hold(m_reader.lock);
  Result r = exec(m_reader, m_url,
                  std::string("SELECT name, version, action, (t - $1::bigint) / $2::bigint AS b, count(*) FROM ") +
                      kReports + " WHERE t >= $1::bigint AND " + kInRange +
                      " GROUP BY name, version, action, b ORDER BY name COLLATE \"C\", version COLLATE \"C\", action, b"
                      " LIMIT $3",
                  {std::to_string(from), std::to_string(width > 0 ? width : 1), std::to_string(limit)});
  if (!r) return fail(m_reader, "");
  for (int i = 0; i < PQntuples(r.get()); ++i)
    out.push_back({PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1), numberOf(r.get(), i, 2) != 0,
                   numberOf(r.get(), i, 3), numberOf(r.get(), i, 4)});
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
