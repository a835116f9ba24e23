#include "peers/statsd/Store.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>

#include "peers/statsd/Numbers.h"
#include "peers/statsd/PgStore.h"

namespace statsd {

namespace {

const char* const kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS requests(id INTEGER PRIMARY KEY, received INTEGER, connection INTEGER,"
    " method TEXT, target TEXT, content_type TEXT, connection_header TEXT, body_bytes INTEGER, status INTEGER);"
    "CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY, request_id INTEGER, received INTEGER,"
    " app_id INTEGER, bare INTEGER, deciphered INTEGER, msg_type TEXT, envelope TEXT, message TEXT);"
    "CREATE TABLE IF NOT EXISTS actions(id INTEGER PRIMARY KEY, message_id INTEGER, seq INTEGER, key TEXT,"
    " count TEXT, data TEXT, timestamp TEXT);"
    // Old messages go with their action rows.
    "CREATE INDEX IF NOT EXISTS actions_message ON actions(message_id);"
    // Retention deletes by age.
    "CREATE INDEX IF NOT EXISTS messages_received ON messages(received);"
    "CREATE INDEX IF NOT EXISTS requests_received ON requests(received);"
    // The configuration that the servers on this store answer with.
    "CREATE TABLE IF NOT EXISTS config(id INTEGER PRIMARY KEY CHECK(id = 1), version INTEGER, text TEXT);"
    "PRAGMA user_version = 2;";

#define OVL_MESSAGE_BYTES "coalesce(length(CAST(envelope AS BLOB)), 0) + coalesce(length(CAST(message AS BLOB)), 0)"

// One prepared statement, finalised when it goes.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
  ~Stmt() { sqlite3_finalize(m_stmt); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return m_stmt != nullptr; }
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& num(int i, std::int64_t v) {
    sqlite3_bind_int64(m_stmt, i, v);
    return *this;
  }
  Stmt& null(int i) {
    sqlite3_bind_null(m_stmt, i);
    return *this;
  }
  int step() { return sqlite3_step(m_stmt); }
  void reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
  }
  bool run() { return step() == SQLITE_DONE; }
  std::int64_t colNum(int i) { return sqlite3_column_int64(m_stmt, i); }
  bool colNull(int i) { return sqlite3_column_type(m_stmt, i) == SQLITE_NULL; }
  std::string colText(int i) {
    const auto* p = sqlite3_column_text(m_stmt, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, i)))
             : std::string();
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

bool Store::isPostgres(const std::string& where) {
  return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Store> Store::open(const std::string& where, StoreBounds bounds, std::string& error) {
  if (isPostgres(where)) {
    auto store = std::make_unique<PgStore>(bounds);
    if (!store->open(where, error)) return nullptr;
    return store;
  }
  auto store = std::make_unique<SqliteStore>(bounds);
  if (!store->open(where, error)) return nullptr;
  return store;
}

SqliteStore::~SqliteStore() {
  if (m_db) sqlite3_close(m_db);
}

bool SqliteStore::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  m_error = msg ? msg : sqlite3_errmsg(m_db);
  sqlite3_free(msg);
  return false;
}

bool SqliteStore::open(const std::string& path, std::string& error) {
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    error = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    return false;
  }
  sqlite3_busy_timeout(m_db, 5000);
  if (!exec(kSchema) || !count("SELECT count(*) FROM requests", m_requests) ||
      !count("SELECT count(*) FROM messages", m_messages) ||
      !count("SELECT coalesce(sum(" OVL_MESSAGE_BYTES "), 0) FROM messages", m_messageBytes) || !trimRequests() ||
      !trimMessages()) {
    error = m_error;
    return false;
  }
  return true;
}

bool SqliteStore::count(const char* sql, std::int64_t& out) {
  Stmt s(m_db, sql);
  if (!s.ok() || s.step() != SQLITE_ROW) return m_error = sqlite3_errmsg(m_db), false;
  out = s.colNum(0);
  return true;
}

bool SqliteStore::trimRequests() {
  if (m_requests <= m_bounds.rows) return true;
  const std::int64_t gone = m_requests - (m_bounds.rows - m_bounds.rows / 10);
  Stmt s(m_db, "DELETE FROM requests WHERE id <= (SELECT id FROM requests ORDER BY id LIMIT 1 OFFSET ?1)");
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  s.num(1, gone - 1);
  if (!s.run()) return m_error = sqlite3_errmsg(m_db), false;
  const std::int64_t deleted = sqlite3_changes(m_db);
  m_requests -= deleted;
  std::fprintf(stderr, "ovl-statsd: store bound: deleted the %lld oldest requests, to keep at most %lld\n",
               static_cast<long long>(deleted), static_cast<long long>(m_bounds.rows));
  return true;
}

bool SqliteStore::trimMessages() {
  if (m_messages <= m_bounds.rows && m_messageBytes <= m_bounds.bytes) return true;
  const std::int64_t keepRows = m_bounds.rows - m_bounds.rows / 10, keepBytes = m_bounds.bytes - m_bounds.bytes / 10;
  std::int64_t rows = m_messages, bytes = m_messageBytes, last = 0;
  {
    Stmt s(m_db, "SELECT id, " OVL_MESSAGE_BYTES " FROM messages ORDER BY id");
    if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
    // The newest message stays: it has just been answered.
    while ((rows > keepRows || bytes > keepBytes) && rows > 1 && s.step() == SQLITE_ROW) {
      last = s.colNum(0);
      bytes -= s.colNum(1);
      --rows;
    }
  }
  if (last == 0) return true;
  if (!exec("BEGIN IMMEDIATE")) return false;
  Stmt actions(m_db, "DELETE FROM actions WHERE message_id <= ?1");
  Stmt messages(m_db, "DELETE FROM messages WHERE id <= ?1");
  std::int64_t actionRows = 0, messageRows = 0;
  bool ok = actions.ok() && messages.ok() && actions.num(1, last).run();
  if (ok) actionRows = sqlite3_changes(m_db);
  ok = ok && messages.num(1, last).run();
  if (ok) messageRows = sqlite3_changes(m_db);
  if (!ok || !exec("COMMIT")) {
    m_error = sqlite3_errmsg(m_db);
    exec("ROLLBACK");
    return false;
  }
  std::fprintf(stderr,
               "ovl-statsd: store bound: deleted the %lld oldest messages (ids up to %lld) with %lld action rows, "
               "%lld bytes, to keep at most %lld messages and %lld bytes\n",
               static_cast<long long>(messageRows), static_cast<long long>(last), static_cast<long long>(actionRows),
               static_cast<long long>(m_messageBytes - bytes), static_cast<long long>(m_bounds.rows),
               static_cast<long long>(m_bounds.bytes));
  m_messages = rows;
  m_messageBytes = bytes;
  return true;
}

// The statements of a write, prepared once for a whole batch.
struct SqliteStore::Statements {
  explicit Statements(sqlite3* db)
      : request(db,
                "INSERT INTO requests(received, connection, method, target, content_type, connection_header, body_bytes,"
                " status) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
        message(db,
                "INSERT INTO messages(request_id, received, app_id, bare, deciphered, msg_type, envelope, message)"
                " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
        action(db, "INSERT INTO actions(message_id, seq, key, count, data, timestamp) VALUES(?1, ?2, ?3, ?4, ?5, ?6)") {}
  bool ok() const { return request.ok() && message.ok() && action.ok(); }
  Stmt request, message, action;
};

bool SqliteStore::insertRequest(Statements& st, const RequestRecord& r, std::int64_t& id) {
  Stmt& s = st.request;
  s.reset();
  s.num(1, now()).num(2, static_cast<std::int64_t>(r.connection)).text(3, r.method);
  s.text(4, r.target.substr(0, kMaxTarget));
  s.text(5, r.contentType).text(6, r.connectionHeader).num(7, r.bodyBytes).num(8, r.status);
  if (!s.run()) return m_error = sqlite3_errmsg(m_db), false;
  id = sqlite3_last_insert_rowid(m_db);
  return true;
}

bool SqliteStore::insertMessage(Statements& st, std::int64_t requestId, const MessageRecord& m,
                                const std::vector<ActionRecord>& actions, std::int64_t& id) {
  Stmt& s = st.message;
  s.reset();
  s.num(1, requestId).num(2, now());
  if (m.appId) s.num(3, *m.appId);
  else s.null(3);
  s.num(4, m.bare).num(5, m.deciphered).text(6, m.msgType).text(7, m.envelope);
  if (m.message) s.text(8, *m.message);
  else s.null(8);
  if (!s.run()) return m_error = sqlite3_errmsg(m_db), false;
  id = sqlite3_last_insert_rowid(m_db);
  Stmt& row = st.action;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    row.reset();
    row.num(1, id).num(2, static_cast<std::int64_t>(i)).text(3, actions[i].key).text(4, actions[i].count);
    row.text(5, actions[i].data).text(6, actions[i].timestamp);
    if (!row.run()) return m_error = sqlite3_errmsg(m_db), false;
  }
  return true;
}

// What was written stays written; a bound that cannot be kept now is tried again at the next write.
void SqliteStore::trim() {
  if (!trimRequests()) std::fprintf(stderr, "ovl-statsd: store bound: cannot delete requests: %s\n", m_error.c_str());
  if (!trimMessages()) std::fprintf(stderr, "ovl-statsd: store bound: cannot delete messages: %s\n", m_error.c_str());
}

bool SqliteStore::write(std::vector<Write>& batch) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (!exec("BEGIN IMMEDIATE")) return false;
  Statements st(m_db);
  bool ok = st.ok() || (m_error = sqlite3_errmsg(m_db), false);
  std::int64_t messages = 0, bytes = 0;
  for (std::size_t i = 0; ok && i < batch.size(); ++i) {
    Write& w = batch[i];
    ok = insertRequest(st, w.request, w.requestId);
    if (ok && w.message) {
      ok = insertMessage(st, w.requestId, *w.message, w.actions, w.messageId);
      ++messages;
      bytes += static_cast<std::int64_t>(w.message->envelope.size() + (w.message->message ? w.message->message->size() : 0));
    }
  }
  if (!ok || !exec("COMMIT")) {
    const std::string error = m_error;
    exec("ROLLBACK");
    m_error = error;
    return false;
  }
  m_requests += static_cast<std::int64_t>(batch.size());
  m_messages += messages;
  m_messageBytes += bytes;
  trim();
  return true;
}

bool SqliteStore::saveConfig(const std::string& text, std::int64_t& version) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Stmt s(m_db,
         "INSERT INTO config(id, version, text) VALUES(1, 1, ?1)"
         " ON CONFLICT(id) DO UPDATE SET version = version + 1, text = excluded.text RETURNING version");
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  s.text(1, text);
  if (s.step() != SQLITE_ROW) return m_error = sqlite3_errmsg(m_db), false;
  version = s.colNum(0);
  return s.step() == SQLITE_DONE || (m_error = sqlite3_errmsg(m_db), false);
}

bool SqliteStore::loadConfig(std::string& text, std::int64_t& version) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Stmt s(m_db, "SELECT version, text FROM config WHERE id = 1");
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  const int rc = s.step();
  if (rc == SQLITE_DONE) {
    text.clear();
    version = 0;
    return true;
  }
  if (rc != SQLITE_ROW) return m_error = sqlite3_errmsg(m_db), false;
  version = s.colNum(0);
  text = s.colText(1);
  return true;
}

bool SqliteStore::deleteBefore(std::int64_t received) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (!exec("BEGIN IMMEDIATE")) return false;
  Stmt bytes(m_db, "SELECT count(*), coalesce(sum(" OVL_MESSAGE_BYTES "), 0), coalesce(max(id), 0) FROM messages WHERE received < ?1");
  Stmt actions(m_db, "DELETE FROM actions WHERE message_id IN (SELECT id FROM messages WHERE received < ?1)");
  Stmt messages(m_db, "DELETE FROM messages WHERE received < ?1");
  Stmt requests(m_db, "DELETE FROM requests WHERE received < ?1");
  std::int64_t messageRows = 0, messageBytes = 0, last = 0, actionRows = 0, requestRows = 0;
  bool ok = bytes.ok() && actions.ok() && messages.ok() && requests.ok() && bytes.num(1, received).step() == SQLITE_ROW;
  if (ok) messageRows = bytes.colNum(0), messageBytes = bytes.colNum(1), last = bytes.colNum(2);
  ok = ok && actions.num(1, received).run();
  if (ok) actionRows = sqlite3_changes(m_db);
  ok = ok && messages.num(1, received).run() && requests.num(1, received).run();
  if (ok) requestRows = sqlite3_changes(m_db);
  if (!ok || !exec("COMMIT")) {
    m_error = sqlite3_errmsg(m_db);
    exec("ROLLBACK");
    return false;
  }
  m_messages -= messageRows;
  m_messageBytes -= messageBytes;
  m_requests -= requestRows;
  if (messageRows || requestRows)
    std::fprintf(stderr,
                 "ovl-statsd: retention: deleted %lld messages (ids up to %lld) with %lld action rows and %lld requests "
                 "received before %lld\n",
                 static_cast<long long>(messageRows), static_cast<long long>(last), static_cast<long long>(actionRows),
                 static_cast<long long>(requestRows), static_cast<long long>(received));
  return true;
}

// Every event and action row with its application and time stamp: events are stamped by their
// message, action rows by themselves. Messages that are no JSON (an undeciphered one) do not count.
// json_extract fails on text that is no JSON, whatever order the planner puts the terms in; each
// use checks first.
#define OVL_MEMBER(column, member) \
  "CASE WHEN json_valid(" column ") THEN json_extract(" column ", '$." member "') END"
const char* const kReports =
    "(SELECT coalesce(" OVL_MEMBER("message", "app_name") ", '') AS name,"
    " coalesce(" OVL_MEMBER("message", "app_version") ", '') AS version, app_id, 0 AS action,"
    " CAST(" OVL_MEMBER("message", "timestamp") " AS INTEGER) AS t"
    " FROM messages WHERE deciphered + bare > 0 AND msg_type IN ('0', '1', '2', '3', '4') AND json_valid(message)"
    " UNION ALL"
    " SELECT coalesce(" OVL_MEMBER("m.message", "app_name") ", ''), coalesce(" OVL_MEMBER("m.message", "app_version")
    ", ''), m.app_id, 1, CAST(a.timestamp AS INTEGER)"
    " FROM actions a JOIN messages m ON m.id = a.message_id WHERE json_valid(m.message))";

const char* const kMessageColumns = "SELECT id, app_id, bare, deciphered, msg_type, envelope, message, received FROM messages";

bool SqliteStore::readMessages(const char* tail, std::int64_t after, int limit, std::vector<MessageRecord>& out) {
  Stmt s(m_db, (std::string(kMessageColumns) + tail).c_str());
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  s.num(1, after).num(2, limit);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    MessageRecord m;
    m.id = s.colNum(0);
    if (!s.colNull(1)) m.appId = s.colNum(1);
    m.bare = s.colNum(2) != 0;
    m.deciphered = s.colNum(3) != 0;
    m.msgType = s.colText(4);
    m.envelope = s.colText(5);
    if (!s.colNull(6)) m.message = s.colText(6);
    m.received = s.colNum(7);
    out.push_back(std::move(m));
  }
  if (rc != SQLITE_DONE) return m_error = sqlite3_errmsg(m_db), false;
  return true;
}

bool SqliteStore::messagesAfter(std::int64_t after, int limit, std::vector<MessageRecord>& out) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return readMessages(" WHERE id > ?1 ORDER BY id LIMIT ?2", after, limit, out);
}

bool SqliteStore::lastMessages(int limit, std::vector<MessageRecord>& out) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return readMessages(" WHERE id > ?1 ORDER BY id DESC LIMIT ?2", 0, limit, out);
}

bool SqliteStore::machineDescriptions(int limit, std::vector<MessageRecord>& out) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return readMessages(
      " WHERE id IN (SELECT max(id) FROM messages WHERE msg_type = '7' AND deciphered + bare > 0"
      " AND json_valid(message) GROUP BY " OVL_MEMBER("message", "device_id") ") AND id > ?1 ORDER BY id DESC LIMIT ?2",
      0, limit, out);
}

// Time stamps before 1970 or from 2200 on are refused when they arrive; a file of an older
// version may hold some, which are counted apart and plotted nowhere.
const std::string kInRange = "(t >= 0 AND t < " + std::to_string(kTimeLimit) + ")";

bool SqliteStore::appSummaries(int limit, std::vector<AppSummary>& out) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Stmt s(m_db, ("SELECT name, version, max(app_id), sum(action = 0), sum(action = 1), min(CASE WHEN " + kInRange +
                " THEN t END), max(CASE WHEN " + kInRange + " THEN t END), sum(NOT " + kInRange + ") FROM " + kReports +
                " GROUP BY name, version ORDER BY name, version LIMIT ?1")
                   .c_str());
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  s.num(1, limit);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    AppSummary a;
    a.name = s.colText(0);
    a.version = s.colText(1);
    if (!s.colNull(2)) a.appId = s.colNum(2);
    a.events = s.colNum(3);
    a.actions = s.colNum(4);
    a.first = s.colNum(5);
    a.last = s.colNum(6);
    a.outOfRange = s.colNum(7);
    out.push_back(std::move(a));
  }
  if (rc != SQLITE_DONE) return m_error = sqlite3_errmsg(m_db), false;
  return true;
}

bool SqliteStore::reportBuckets(std::int64_t from, std::int64_t width, int limit, std::vector<ReportBucket>& out) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Stmt s(m_db, (std::string("SELECT name, version, action, (t - ?1) / ?2 AS b, count(*) FROM ") + kReports +
                " WHERE t >= ?1 AND " + kInRange + " GROUP BY name, version, action, b ORDER BY name, version, action, b LIMIT ?3")
                   .c_str());
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  s.num(1, from).num(2, width > 0 ? width : 1).num(3, limit);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    out.push_back({s.colText(0), s.colText(1), s.colNum(2) != 0, s.colNum(3), s.colNum(4)});
  if (rc != SQLITE_DONE) return m_error = sqlite3_errmsg(m_db), false;
  return true;
}

bool SqliteStore::messageCount(std::int64_t& count) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Stmt s(m_db, "SELECT count(*) FROM messages");
  if (!s.ok() || s.step() != SQLITE_ROW) return m_error = sqlite3_errmsg(m_db), false;
  count = s.colNum(0);
  return true;
}

}  // namespace statsd
