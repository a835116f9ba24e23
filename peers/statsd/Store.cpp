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
    " app_id INTEGER, bare INTEGER, deciphered INTEGER, msg_type TEXT, envelope TEXT, message TEXT, machine_id INTEGER);"
    "CREATE TABLE IF NOT EXISTS actions(id INTEGER PRIMARY KEY, message_id INTEGER, seq INTEGER, key TEXT,"
    " count TEXT, data TEXT, timestamp TEXT);"
    // Old messages go with their action rows.
    "CREATE INDEX IF NOT EXISTS actions_message ON actions(message_id);"
    "CREATE TABLE IF NOT EXISTS machines(id INTEGER PRIMARY KEY, device_id TEXT UNIQUE NOT NULL);"
    "CREATE TABLE IF NOT EXISTS refused(id INTEGER PRIMARY KEY, received INTEGER, request_id INTEGER, status INTEGER,"
    " reason TEXT, code TEXT, body TEXT, body_bytes INTEGER);"
    // Retention deletes by age.
    "CREATE INDEX IF NOT EXISTS messages_received ON messages(received);"
    "CREATE INDEX IF NOT EXISTS requests_received ON requests(received);"
    // The configuration that the servers on this store answer with.
    "CREATE TABLE IF NOT EXISTS config(id INTEGER PRIMARY KEY CHECK(id = 1), version INTEGER, text TEXT);"
    "PRAGMA user_version = 2;";

// json_extract fails on text that is no JSON, whatever order the planner puts the terms in; each
// use checks first.
#define OVL_MEMBER(column, member) \
  "CASE WHEN json_valid(" column ") THEN json_extract(" column ", '$." member "') END"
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

// Steps through s, handing each row to take; false with the error when a step fails.
template <class F>
bool eachRow(sqlite3* db, Stmt& s, std::string& error, F&& take) {
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) take();
  if (rc != SQLITE_DONE) return error = sqlite3_errmsg(db), false;
  return true;
}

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
  if (!exec(kSchema) || !giveMachines() || !count("SELECT count(*) FROM requests", m_requests) ||
      !count("SELECT count(*) FROM refused", m_refused) || !trimRefused() ||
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

bool SqliteStore::trimOldest(const char* table, const char* what, std::int64_t& held, std::int64_t bound) {
  if (held <= bound) return true;
  const std::int64_t gone = held - (bound - bound / 10);
  const std::string t(table);
  Stmt s(m_db, ("DELETE FROM " + t + " WHERE id <= (SELECT id FROM " + t + " ORDER BY id LIMIT 1 OFFSET ?1)").c_str());
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  s.num(1, gone - 1);
  if (!s.run()) return m_error = sqlite3_errmsg(m_db), false;
  const std::int64_t deleted = sqlite3_changes(m_db);
  held -= deleted;
  std::fprintf(stderr, "ovl-statsd: store bound: deleted the %lld oldest %s, to keep at most %lld\n",
               static_cast<long long>(deleted), what, static_cast<long long>(bound));
  return true;
}

bool SqliteStore::trimRequests() { return trimOldest("requests", "requests", m_requests, m_bounds.rows); }

bool SqliteStore::trimRefused() { return trimOldest("refused", "refused posts", m_refused, m_bounds.refusedRows); }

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
  // A machine goes with its last message.
  Stmt machines(m_db,
                "DELETE FROM machines WHERE id NOT IN (SELECT machine_id FROM messages WHERE machine_id IS NOT NULL)");
  std::int64_t actionRows = 0, messageRows = 0, machineRows = 0;
  bool ok = actions.ok() && messages.ok() && machines.ok() && actions.num(1, last).run();
  if (ok) actionRows = sqlite3_changes(m_db);
  ok = ok && messages.num(1, last).run();
  if (ok) messageRows = sqlite3_changes(m_db);
  ok = ok && machines.run();
  if (ok) machineRows = sqlite3_changes(m_db);
  if (!ok || !exec("COMMIT")) {
    m_error = sqlite3_errmsg(m_db);
    exec("ROLLBACK");
    return false;
  }
  std::fprintf(stderr,
               "ovl-statsd: store bound: deleted the %lld oldest messages (ids up to %lld) with %lld action rows, "
               "%lld machines, %lld bytes, to keep at most %lld messages and %lld bytes\n",
               static_cast<long long>(messageRows), static_cast<long long>(last), static_cast<long long>(actionRows),
               static_cast<long long>(machineRows),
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
                "INSERT INTO messages(request_id, received, app_id, bare, deciphered, msg_type, envelope, message,"
                " machine_id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
        action(db, "INSERT INTO actions(message_id, seq, key, count, data, timestamp) VALUES(?1, ?2, ?3, ?4, ?5, ?6)"),
        addMachine(db, "INSERT OR IGNORE INTO machines(device_id) VALUES(?1)"),
        findMachine(db, "SELECT id FROM machines WHERE device_id = ?1") {}
  bool ok() const { return request.ok() && message.ok() && action.ok() && addMachine.ok() && findMachine.ok(); }
  Stmt request, message, action, addMachine, findMachine;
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
  std::optional<std::int64_t> machine;
  if (m.deviceId) {
    st.addMachine.reset();
    st.findMachine.reset();
    if (!st.addMachine.text(1, *m.deviceId).run() || st.findMachine.text(1, *m.deviceId).step() != SQLITE_ROW)
      return m_error = sqlite3_errmsg(m_db), false;
    machine = st.findMachine.colNum(0);
  }
  Stmt& s = st.message;
  s.reset();
  s.num(1, requestId).num(2, now());
  if (m.appId) s.num(3, *m.appId);
  else s.null(3);
  s.num(4, m.bare).num(5, m.deciphered).text(6, m.msgType).text(7, m.envelope);
  if (m.message) s.text(8, *m.message);
  else s.null(8);
  if (machine) s.num(9, *machine);
  else s.null(9);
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
  // A machine goes with its last message.
  Stmt machines(m_db,
                "DELETE FROM machines WHERE id NOT IN (SELECT machine_id FROM messages WHERE machine_id IS NOT NULL)");
  std::int64_t messageRows = 0, messageBytes = 0, last = 0, actionRows = 0, requestRows = 0;
  bool ok = bytes.ok() && actions.ok() && messages.ok() && requests.ok() && bytes.num(1, received).step() == SQLITE_ROW;
  if (ok) messageRows = bytes.colNum(0), messageBytes = bytes.colNum(1), last = bytes.colNum(2);
  ok = ok && actions.num(1, received).run();
  if (ok) actionRows = sqlite3_changes(m_db);
  ok = ok && messages.num(1, received).run() && requests.num(1, received).run();
  if (ok) requestRows = sqlite3_changes(m_db);
  ok = ok && machines.ok() && machines.run();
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

bool SqliteStore::giveMachines() {
  bool present = false;
  {
    Stmt s(m_db, "SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'machine_id'");
    if (!s.ok() || s.step() != SQLITE_ROW) return m_error = sqlite3_errmsg(m_db), false;
    present = s.colNum(0) > 0;
  }
  // Messages that an older version wrote get the machines of their device ids.
  if (!present && !exec("ALTER TABLE messages ADD COLUMN machine_id INTEGER")) return false;
  if (!exec("CREATE INDEX IF NOT EXISTS messages_machine ON messages(machine_id)")) return false;
  if (!exec("BEGIN IMMEDIATE;"
            "INSERT OR IGNORE INTO machines(device_id) SELECT coalesce(" OVL_MEMBER("message", "device_id") ", '')"
            " FROM messages WHERE machine_id IS NULL AND deciphered + bare > 0 AND json_valid(message) ORDER BY id;"
            "UPDATE messages SET machine_id = (SELECT id FROM machines WHERE device_id = coalesce(" OVL_MEMBER(
                "message", "device_id") ", '')) WHERE machine_id IS NULL AND deciphered + bare > 0"
            " AND json_valid(message);"
            "COMMIT")) {
    exec("ROLLBACK");
    return false;
  }
  return true;
}

namespace {

// At most max bytes, cut before a UTF-8 sequence that would not fit.
std::string cutText(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

bool SqliteStore::addRefused(std::int64_t requestId, const RefusedRecord& r) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Stmt s(m_db,
         "INSERT INTO refused(received, request_id, status, reason, code, body, body_bytes)"
         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  s.num(1, now()).num(2, requestId).num(3, r.status).text(4, cutText(r.reason, m_bounds.refusedText));
  s.text(5, cutText(r.code, 64)).text(6, cutText(r.body, m_bounds.refusedText)).num(7, r.bodyBytes);
  if (!s.run()) return m_error = sqlite3_errmsg(m_db), false;
  ++m_refused;
  if (!trimRefused()) std::fprintf(stderr, "ovl-statsd: store bound: cannot delete refused posts: %s\n", m_error.c_str());
  return true;
}

namespace {

// Every event and action row with its application and time stamp: events are stamped by their
// message, action rows by themselves. Messages that are no JSON (an undeciphered one) do not count.
const char* const kReports =
    "(SELECT coalesce(" OVL_MEMBER("message", "app_name") ", '') AS name,"
    " coalesce(" OVL_MEMBER("message", "app_version") ", '') AS version, app_id, machine_id AS machine, 0 AS action,"
    " CAST(" OVL_MEMBER("message", "timestamp") " AS INTEGER) AS t"
    " FROM messages WHERE deciphered + bare > 0 AND msg_type IN ('0', '1', '2', '3', '4') AND json_valid(message)"
    " UNION ALL"
    " SELECT coalesce(" OVL_MEMBER("m.message", "app_name") ", ''), coalesce(" OVL_MEMBER("m.message", "app_version")
    ", ''), m.app_id, m.machine_id, 1, CAST(a.timestamp AS INTEGER)"
    " FROM actions a JOIN messages m ON m.id = a.message_id WHERE json_valid(m.message))";

// A filter's terms, bound as ?101 (application), ?102 (machine), ?103 (from) and ?104 (to); a
// term left NULL takes every row. Reports are filtered by their own time stamp t.
const char* const kReportFilter =
    " (?101 IS NULL OR name = ?101) AND (?102 IS NULL OR machine = ?102) AND (?103 IS NULL OR t >= ?103)"
    " AND (?104 IS NULL OR t < ?104)";
// Messages by the time they were received.
const char* const kMessageFilter =
    " (?101 IS NULL OR " OVL_MEMBER("message", "app_name") " = ?101) AND (?102 IS NULL OR machine_id = ?102)"
    " AND (?103 IS NULL OR received >= ?103) AND (?104 IS NULL OR received < ?104)";

const char* reportKind(const std::optional<MessageKind>& kind) {
  if (!kind) return "";
  switch (*kind) {
    case MessageKind::Event: return " AND action = 0";
    case MessageKind::Action: return " AND action = 1";
    case MessageKind::Machine: return " AND 0";  // a description is no report
  }
  return "";
}

const char* messageKind(const std::optional<MessageKind>& kind) {
  if (!kind) return "";
  switch (*kind) {
    case MessageKind::Event: return " AND msg_type IN ('0', '1', '2', '3', '4')";
    case MessageKind::Action: return " AND msg_type = '5'";
    case MessageKind::Machine: return " AND msg_type = '7'";
  }
  return "";
}

void bindFilter(Stmt& s, const ViewFilter& f) {
  if (f.app) s.text(101, *f.app);
  if (f.machine) s.num(102, *f.machine);
  if (f.from) s.num(103, *f.from);
  if (f.to) s.num(104, *f.to);
}

// A message's columns; its texts cut to ?3 characters when cut.
std::string messageColumns(bool cut) {
  return std::string("SELECT id, app_id, bare, deciphered, msg_type, ") +
         (cut ? "substr(envelope, 1, ?3), substr(message, 1, ?3)" : "envelope, message") +
         ", received, machine_id, length(CAST(coalesce(message, envelope) AS BLOB)) FROM messages";
}

}  // namespace

std::string typeName(const std::string& msgType) {
  const auto type = readInt32(msgType);
  if (!type) return msgType.empty() ? "-" : "type " + msgType;
  if (*type >= 0 && *type <= 4) return "event";
  if (*type == 5) return "action";
  if (*type == 7) return "machine description";
  return "type " + std::to_string(*type);
}

bool SqliteStore::readMessages(const std::string& tail, std::int64_t after, int limit, std::vector<MessageRecord>& out,
                         const ViewFilter& filter, std::size_t maxText) {
  Stmt s(m_db, (messageColumns(maxText > 0) + tail).c_str());
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  s.num(1, after).num(2, limit);
  if (maxText > 0) s.num(3, static_cast<std::int64_t>(maxText));
  bindFilter(s, filter);
  return eachRow(m_db, s, m_error, [&] {
    MessageRecord m;
    m.id = s.colNum(0);
    if (!s.colNull(1)) m.appId = s.colNum(1);
    m.bare = s.colNum(2) != 0;
    m.deciphered = s.colNum(3) != 0;
    m.msgType = s.colText(4);
    m.envelope = s.colText(5);
    if (!s.colNull(6)) m.message = s.colText(6);
    m.received = s.colNum(7);
    if (!s.colNull(8)) m.machine = s.colNum(8);
    m.textBytes = s.colNum(9);
    out.push_back(std::move(m));
  });
}

bool SqliteStore::messagesAfter(std::int64_t after, int limit, std::vector<MessageRecord>& out) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return readMessages(" WHERE id > ?1 ORDER BY id LIMIT ?2", after, limit, out);
}

bool SqliteStore::lastMessages(const ViewFilter& filter, int limit, std::size_t maxText, std::vector<MessageRecord>& out) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return readMessages(std::string(" WHERE id > ?1 AND") + kMessageFilter + messageKind(filter.kind) +
                          " ORDER BY id DESC LIMIT ?2",
                      0, limit, out, filter, maxText);
}

bool SqliteStore::machineDescriptions(const ViewFilter& filter, int limit, std::vector<MessageRecord>& out) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  ViewFilter machine;
  machine.machine = filter.machine;
  return readMessages(
      " WHERE id IN (SELECT max(id) FROM messages WHERE msg_type = '7' AND deciphered + bare > 0"
      " AND json_valid(message) AND machine_id IS NOT NULL AND (?102 IS NULL OR machine_id = ?102)"
      " GROUP BY machine_id) AND id > ?1 ORDER BY id DESC LIMIT ?2",
      0, limit, out, machine);
}

// Time stamps before 1970 or from 2200 on are refused when they arrive; a file of an older
// version may hold some, which are counted apart and plotted nowhere.
const std::string kInRange = "(t >= 0 AND t < " + std::to_string(kTimeLimit) + ")";

bool SqliteStore::appSummaries(const ViewFilter& filter, int limit, std::vector<AppSummary>& out) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Stmt s(m_db, ("SELECT name, version, machine, max(app_id), sum(action = 0), sum(action = 1), min(CASE WHEN " +
                kInRange + " THEN t END), max(CASE WHEN " + kInRange + " THEN t END), sum(NOT " + kInRange +
                ") FROM " + kReports + " WHERE" + kReportFilter + reportKind(filter.kind) +
                " GROUP BY name, version, machine ORDER BY name, version, machine LIMIT ?1")
                   .c_str());
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  s.num(1, limit);
  bindFilter(s, filter);
  return eachRow(m_db, s, m_error, [&] {
    AppSummary a;
    a.name = s.colText(0);
    a.version = s.colText(1);
    if (!s.colNull(2)) a.machine = s.colNum(2);
    if (!s.colNull(3)) a.appId = s.colNum(3);
    a.events = s.colNum(4);
    a.actions = s.colNum(5);
    a.first = s.colNum(6);
    a.last = s.colNum(7);
    a.outOfRange = s.colNum(8);
    out.push_back(std::move(a));
  });
}

bool SqliteStore::reportBuckets(const ViewFilter& filter, std::int64_t from, std::int64_t width, int limit,
                          std::vector<ReportBucket>& out) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Stmt s(m_db, (std::string("SELECT name, version, machine, action, (t - ?1) / ?2 AS b, count(*) FROM ") + kReports +
                " WHERE t >= ?1 AND " + kInRange + " AND" + kReportFilter + reportKind(filter.kind) +
                " GROUP BY name, version, machine, action, b ORDER BY name, version, machine, action, b LIMIT ?3")
                   .c_str());
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  s.num(1, from).num(2, width > 0 ? width : 1).num(3, limit);
  bindFilter(s, filter);
  return eachRow(m_db, s, m_error, [&] {
    ReportBucket b;
    b.name = s.colText(0);
    b.version = s.colText(1);
    if (!s.colNull(2)) b.machine = s.colNum(2);
    b.action = s.colNum(3) != 0;
    b.bucket = s.colNum(4);
    b.count = s.colNum(5);
    out.push_back(std::move(b));
  });
}

bool SqliteStore::machineSummaries(const ViewFilter& filter, int limit, std::vector<MachineSummary>& out) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Stmt s(m_db, (std::string("SELECT mc.id, mc.device_id, count(m.id), min(m.received), max(m.received),"
                            " (SELECT max(d.id) FROM messages d WHERE d.machine_id = mc.id AND d.msg_type = '7'"
                            " AND d.deciphered + d.bare > 0 AND json_valid(d.message))"
                            " FROM machines mc JOIN (SELECT id, machine_id, received FROM messages WHERE") +
                kMessageFilter + messageKind(filter.kind) +
                ") m ON m.machine_id = mc.id GROUP BY mc.id ORDER BY mc.id LIMIT ?1")
                   .c_str());
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  s.num(1, limit);
  bindFilter(s, filter);
  return eachRow(m_db, s, m_error, [&] {
    MachineSummary m;
    m.id = s.colNum(0);
    m.deviceId = s.colText(1);
    m.messages = s.colNum(2);
    m.firstSeen = s.colNum(3);
    m.lastSeen = s.colNum(4);
    if (!s.colNull(5)) m.description = s.colNum(5);
    out.push_back(std::move(m));
  });
}

bool SqliteStore::refusedPosts(const ViewFilter& filter, int limit, std::vector<RefusedRecord>& out) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Stmt s(m_db,
         "SELECT id, received, status, reason, code, body, body_bytes FROM refused WHERE (?103 IS NULL OR received >= ?103)"
         " AND (?104 IS NULL OR received < ?104) ORDER BY id DESC LIMIT ?1");
  if (!s.ok()) return m_error = sqlite3_errmsg(m_db), false;
  s.num(1, limit);
  bindFilter(s, filter);
  return eachRow(m_db, s, m_error, [&] {
    out.push_back({s.colNum(0), s.colNum(1), static_cast<int>(s.colNum(2)), s.colText(3), s.colText(4), s.colText(5),
                   s.colNum(6)});
  });
}

bool SqliteStore::messageCount(std::int64_t& count) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  Stmt s(m_db, "SELECT count(*) FROM messages");
  if (!s.ok() || s.step() != SQLITE_ROW) return m_error = sqlite3_errmsg(m_db), false;
  count = s.colNum(0);
  return true;
}

}  // namespace statsd
