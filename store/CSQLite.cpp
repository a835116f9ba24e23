#include "store/CSQLite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

CStatement::CStatement(const std::string& sql, sqlite3* connection) {
  if (connection == nullptr) return;
  if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &m_stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
  }
}

CStatement::~CStatement() {
  if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
}

bool CStatement::Bind(int index, int value) {
  return m_stmt != nullptr && sqlite3_bind_int(m_stmt, index, value) == SQLITE_OK;
}

bool CStatement::Bind(int index, std::int64_t value) {
  return m_stmt != nullptr &&
         sqlite3_bind_int64(m_stmt, index, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

bool CStatement::Bind(int index, const std::string& value) {
  return m_stmt != nullptr &&
         sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

bool CStatement::Bind(int index, const char* value) {
  return Bind(index, std::string(value != nullptr ? value : ""));
}

bool CStatement::Execute() {
  if (m_stmt == nullptr) return false;
  int rc = sqlite3_step(m_stmt);
  sqlite3_reset(m_stmt);
  m_done = false;
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool CStatement::Step() {
  if (m_stmt == nullptr || m_done) return false;
  if (sqlite3_step(m_stmt) == SQLITE_ROW) return true;
  m_done = true;
  return false;
}

int CStatement::GetInt(int column) {
  if (m_stmt == nullptr) return 0;
  return sqlite3_column_int(m_stmt, column);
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

CSQLite::~CSQLite() {
  if (m_db != nullptr) sqlite3_close(m_db);
}

bool CSQLite::Open(const std::string& path) {
  m_path = path;
  if (m_db != nullptr) {
    sqlite3_close(m_db);
    m_db = nullptr;
  }
  // The file is made, or taken, only as a regular file of this user's, never through a symlink,
  // and readable by this user alone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st{};
  bool own = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  if (own && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  if (fd >= 0) ::close(fd);
  if (!own) return false;
  // Serialized mode whatever the library's default: one connection serves every thread.
  int rc = sqlite3_open_v2(path.c_str(), &m_db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  return rc == SQLITE_OK;
}

bool CSQLite::SetBusyTimeout(int milliseconds) {
  return m_db != nullptr && sqlite3_busy_timeout(m_db, milliseconds) == SQLITE_OK;
}

std::unique_ptr<CStatement> CSQLite::Prepare(const std::string& sql) {
  return std::make_unique<CStatement>(sql, m_db);
}

bool CSQLite::Execute(const std::string& sql) { return Prepare(sql)->Execute(); }
