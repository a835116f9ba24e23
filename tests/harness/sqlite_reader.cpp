/*
 * Runs SQL on one SQLite connection owned by the object and hands results back as text. When
 * opening fails, db_ stays null, queries give no rows and exec gives false. The rows() and
 * scalar() templates turn their arguments into Params and pass through query(), on which count()
 * and tableExists() also rest. SqliteWriter differs just in its open flags.
 */
#include "tests/harness/sqlite_reader.h"

#include <sqlite3.h>

#include <utility>

namespace ovltest {

SqliteReader::SqliteReader(const std::string& path, std::chrono::milliseconds busyTimeout)
    : SqliteReader(path, SQLITE_OPEN_READONLY, busyTimeout) {}

SqliteReader::SqliteReader(const std::string& path, int openFlags, std::chrono::milliseconds busyTimeout) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, openFlags, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must still be closed.
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
  db_ = db;
}

SqliteReader::~SqliteReader() { sqlite3_close(db_); }

// The source is left with null, which sqlite3_close accepts as a no-op, so the connection is
// closed once.
SqliteReader::SqliteReader(SqliteReader&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteReader& SqliteReader::operator=(SqliteReader&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

std::vector<SqliteReader::Row> SqliteReader::query(const std::string& sql, const std::vector<Param>& params) {
  std::vector<Row> out;
  if (!db_) return out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return out;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] binds to ?1.
    const int at = static_cast<int>(i + 1);
    const Param& p = params[i];
    if (auto* n = std::get_if<std::int64_t>(&p)) sqlite3_bind_int64(st, at, *n);
    else if (auto* d = std::get_if<double>(&p)) sqlite3_bind_double(st, at, *d);
    else if (auto* s = std::get_if<std::string>(&p))
      sqlite3_bind_text(st, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_null(st, at);
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      // The text belongs to the statement and lasts only until the next step, so it is copied
      // here.
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

int SqliteReader::count(const std::string& table) {
  std::string quoted;
  // Doubling quotes keeps the name one identifier: a"b becomes "a""b".
  for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  auto r = rows("select count(*) from \"" + quoted + "\"");
  // An empty table still yields one row holding "0"; no row at all means the query could not run.
  return r.empty() ? -1 : std::stoi(r[0][0]);
}

bool SqliteReader::tableExists(const std::string& name) {
  auto n = scalar("select count(*) from sqlite_master where type='table' and name=?", name);
  return n && std::stoi(*n) > 0;
}

bool SqliteReader::exec(const std::string& sql) {
  return db_ && sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

SqliteWriter::SqliteWriter(const std::string& path, std::chrono::milliseconds busyTimeout)
    : SqliteReader(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busyTimeout) {}

}  // namespace ovltest
