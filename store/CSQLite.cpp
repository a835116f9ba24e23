#include "store/CSQLite.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/core/timetext.h"
#include "platform/core/privatefile.h"
#include "servicelog/servicelog.h"

namespace {

// Statement texts in the log are cut here: enough to name the statement and its table.
constexpr size_t kSqlInLog = 160;

// Holds the connection's mutex so that the message read after a failed call is that call's own, not
// one another thread's statement left meanwhile. Recursive, so SQLite's own calls inside still run.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : m_mutex(db != nullptr ? sqlite3_db_mutex(db) : nullptr) {
    sqlite3_mutex_enter(m_mutex);  // a null mutex (no connection, or no mutexing) is a no-op
  }
  ~ConnectionLock() { sqlite3_mutex_leave(m_mutex); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* m_mutex;
};

// Failures that callers meet as ordinary results and not as faults: a row that a constraint refuses
// (an app id already present), and a statement naming a table that does not exist yet (the action
// worker learns so that it must create an application's table).
bool isCallersResult(const char* op, int code, const std::string& message) {
  int primary = code & 0xFF;
  if (primary == SQLITE_CONSTRAINT) return true;
  return primary == SQLITE_ERROR && std::strcmp(op, "prepare") == 0 &&
         message.compare(0, 14, "no such table:") == 0;
}

bool isDamaged(int code) {
  int primary = code & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool exists(const std::string& path) { return ovl::platform::entryExists(path); }
using ovl::platform::renameNoReplace;

// A name beside path that no file has: path.damaged-YYYYMMDD-HHMMSS, then -2, -3...
std::string asideName(const std::string& path) {
  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (ovl::platform::localTimeOf(now, tm)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string base = path + ".damaged-" + stamp;
  std::string name = base;
  for (int n = 2; exists(name) || exists(name + "-journal") || exists(name + "-wal"); ++n)
    name = base + "-" + std::to_string(n);
  return name;
}

}  // namespace

// ---- the failure log ----

void SqliteFailureLog::report(const char* op, int code, const std::string& message, const std::string& sql) {
  if (isCallersResult(op, code, message)) return;
  auto now = std::chrono::steady_clock::now();
  unsigned long unsaid = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto [it, fresh] = m_kinds.try_emplace({op, code});
    Kind& kind = it->second;
    if (!fresh && now - kind.last < m_interval) {
      ++kind.unsaid;
      return;
    }
    kind.last = now;
    unsaid = kind.unsaid;
    kind.unsaid = 0;
  }
  std::string text = sql.size() > kSqlInLog ? sql.substr(0, kSqlInLog) + "..." : sql;
  if (unsaid > 0)
    writeLog(4, "SQLite %s failed: %s (%d) in [%s]; %lu more such failures since the last entry.", op,
             message.c_str(), code, text.c_str(), unsaid);
  else
    writeLog(4, "SQLite %s failed: %s (%d) in [%s]", op, message.c_str(), code, text.c_str());
}

// ---- statements ----

CStatement::CStatement(const std::string& sql, sqlite3* connection, SqliteFailureLog* failures)
    : m_conn(connection), m_failures(failures), m_sql(sql) {
  if (connection == nullptr) {
    m_error = SQLITE_MISUSE;
    return;
  }
  int rc;
  std::string message;
  {
    ConnectionLock lock(connection);
    rc = sqlite3_prepare_v2(connection, sql.c_str(), -1, &m_stmt, nullptr);
    if (rc != SQLITE_OK) {
      message = sqlite3_errmsg(connection);
      rc = sqlite3_extended_errcode(connection);
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    m_error = rc != SQLITE_OK ? rc : SQLITE_ERROR;
    if (m_failures != nullptr) m_failures->report("prepare", m_error, message, m_sql);
  } else if (m_stmt == nullptr) {
    // Text without a statement (empty, or only a comment): nothing to run.
    m_error = SQLITE_MISUSE;
  }
}

CStatement::~CStatement() {
  if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
}

void CStatement::noteFailure(int rc) {
  ConnectionLock lock(m_conn);
  m_message = sqlite3_errmsg(m_conn);
  int extended = sqlite3_extended_errcode(m_conn);
  // The extended code when it belongs to this failure (same primary code), else the one we have.
  m_error = (extended & 0xFF) == (rc & 0xFF) ? extended : rc;
}

void CStatement::sayFailure(const char* op) {
  if (m_failures != nullptr) m_failures->report(op, m_error, m_message, m_sql);
}

void CStatement::fail(const char* op, int rc) {
  noteFailure(rc);
  sayFailure(op);
}

bool CStatement::Bind(int index, int value) {
  if (m_stmt == nullptr) return false;
  int rc = sqlite3_bind_int(m_stmt, index, value);
  if (rc != SQLITE_OK) fail("bind", rc);
  return rc == SQLITE_OK;
}

bool CStatement::Bind(int index, std::int64_t value) {
  if (m_stmt == nullptr) return false;
  int rc = sqlite3_bind_int64(m_stmt, index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) fail("bind", rc);
  return rc == SQLITE_OK;
}

bool CStatement::Bind(int index, const std::string& value) {
  if (m_stmt == nullptr) return false;
  int rc = sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail("bind", rc);
  return rc == SQLITE_OK;
}

bool CSQLite::ConfigureProcess() { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }

bool CStatement::BindUncopied(int index, const std::string& value) {
  if (m_stmt == nullptr) return false;
  int rc = sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) fail("bind", rc);
  return rc == SQLITE_OK;
}

bool CStatement::Bind(int index, const char* value) {
  return Bind(index, std::string(value != nullptr ? value : ""));
}

bool CStatement::Execute() {
  if (m_stmt == nullptr) return false;
  int rc;
  {
    // The step and the reading of its message under one hold of the connection; the log is
    // written after it is released.
    ConnectionLock lock(m_conn);
    rc = sqlite3_step(m_stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) noteFailure(rc);
    sqlite3_reset(m_stmt);
  }
  m_done = false;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return true;
  sayFailure("step");
  return false;
}

bool CStatement::Step() {
  if (m_stmt == nullptr || m_done) return false;
  int rc;
  {
    ConnectionLock lock(m_conn);
    rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) noteFailure(rc);
  }
  m_done = true;
  if (rc != SQLITE_DONE) sayFailure("step");
  return false;
}

void CStatement::Reset() {
  if (m_stmt == nullptr) return;
  {
    ConnectionLock lock(m_conn);
    sqlite3_reset(m_stmt);
  }
  m_done = false;
}

int CStatement::GetInt(int column) {
  if (m_stmt == nullptr) return 0;
  return sqlite3_column_int(m_stmt, column);
}

long long CStatement::GetInt64(int column) {
  return m_stmt != nullptr ? static_cast<long long>(sqlite3_column_int64(m_stmt, column)) : 0;
}

std::string CStatement::GetText(int column) {
  m_text.clear();
  if (m_stmt != nullptr) {
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    if (text != nullptr)
      m_text.assign(reinterpret_cast<const char*>(text),
                    static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)));
  }
  return m_text;
}

int CStatement::ColumnCount() {
  if (m_stmt == nullptr) return 0;
  return sqlite3_column_count(m_stmt);
}

// ---- the connection ----

CSQLite::~CSQLite() { close(); }

void CSQLite::close() {
  // close_v2: a statement some caller still holds keeps the connection alive until it is finalized.
  if (m_db != nullptr) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

bool CSQLite::Open(const std::string& path) {
  m_path = path;
  m_reason.clear();
  close();
  // The file is made, or taken, only as a regular file of this user's, never through a symlink,
  // and readable by this user alone.
  const ovl::platform::FileClaim claim = ovl::platform::claimOwnFile(path);
  if (claim != ovl::platform::FileClaim::Own) {
    m_openCode = SQLITE_CANTOPEN;
    m_reason = sqlite3_errstr(SQLITE_CANTOPEN);
    if (claim == ovl::platform::FileClaim::Foreign) m_reason += ": not a regular file of this user's own";
    return false;
  }
  // Serialized mode whatever the library's default: one connection serves every thread.
  m_openCode = sqlite3_open_v2(path.c_str(), &m_db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                               nullptr);
  if (m_openCode == SQLITE_OK && m_busyTimeoutMs > 0) sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
  return m_openCode == SQLITE_OK;
}

bool CSQLite::OpenForReading(const std::string& path) {
  m_path = path;
  m_reason.clear();
  close();
  if (!ovl::platform::trustedFile(path, m_reason)) {
    m_openCode = SQLITE_CANTOPEN;
    return false;
  }
  m_openCode = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                               nullptr);
  if (m_openCode == SQLITE_OK && m_busyTimeoutMs > 0) sqlite3_busy_timeout(m_db, m_busyTimeoutMs);
  return m_openCode == SQLITE_OK;
}

int CSQLite::probe() {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(m_db, "pragma quick_check", -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return sqlite3_extended_errcode(m_db);
  }
  int result = SQLITE_OK;
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const unsigned char* verdict = sqlite3_column_text(st, 0);
    if (verdict == nullptr || std::strcmp(reinterpret_cast<const char*>(verdict), "ok") != 0)
      result = SQLITE_CORRUPT;
  } else if (rc != SQLITE_DONE) {
    result = sqlite3_extended_errcode(m_db);
  }
  sqlite3_finalize(st);
  return result;
}

bool CSQLite::SetAsideIfDamaged(std::string& aside) {
  aside.clear();
  if (m_db == nullptr) return false;
  int code = probe();
  if (!isDamaged(code)) return true;  // sound, or a failure (busy, I/O) that statements will meet and say
  std::string why = sqlite3_errstr(code);
  close();
  std::string name = asideName(m_path);
  if (!renameNoReplace(m_path, name)) {
    m_openCode = SQLITE_CANTOPEN;
    m_reason = "cannot set the damaged file aside as " + name + ": " + std::strerror(errno);
    return false;
  }
  // Its journal goes with it: beside a new database it would be played back into the wrong file.
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    if (exists(m_path + suffix)) renameNoReplace(m_path + suffix, name + suffix);
  aside = name;
  writeLog(4, "The database %s is not a database or is damaged (%s): kept as %s, a new one is made.",
           m_path.c_str(), why.c_str(), name.c_str());
  return Open(m_path);
}

bool CSQLite::SetBusyTimeout(int milliseconds) {
  m_busyTimeoutMs = milliseconds;
  return m_db != nullptr && sqlite3_busy_timeout(m_db, milliseconds) == SQLITE_OK;
}

std::unique_ptr<CStatement> CSQLite::Prepare(const std::string& sql) {
  return std::make_unique<CStatement>(sql, m_db, &m_failures);
}

bool CSQLite::Execute(const std::string& sql) { return Prepare(sql)->Execute(); }

bool CSQLite::InTransaction() const { return m_db != nullptr && sqlite3_get_autocommit(m_db) == 0; }

bool CSQLite::IsReadOnly() const { return m_db != nullptr && sqlite3_db_readonly(m_db, "main") == 1; }

std::string CSQLite::ErrorMessage() const {
  if (!m_reason.empty()) return m_reason;
  if (m_db != nullptr && m_openCode != SQLITE_OK) return sqlite3_errmsg(m_db);
  if (m_db == nullptr) return sqlite3_errstr(m_openCode != SQLITE_OK ? m_openCode : SQLITE_CANTOPEN);
  return sqlite3_errmsg(m_db);
}
