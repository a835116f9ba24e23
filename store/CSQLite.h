// A thin object layer over one SQLite connection and its prepared statements.
// Nothing here logs or throws: failures are false, a null statement handle, 0 or empty text.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// One prepared statement. A failed preparation leaves a null handle: Step and Execute give
// false, GetInt 0, GetText "", ColumnCount 0.
class CStatement {
 public:
  CStatement(const std::string& sql, sqlite3* connection);
  virtual ~CStatement();
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;

  // Parameters count from 1; bind after construction and before the first Step or Execute.
  bool Bind(int index, int value);
  bool Bind(int index, std::int64_t value);
  bool Bind(int index, const std::string& value);
  bool Bind(int index, const char* value);

  // One step, then a reset; true when the step gave a row or finished.
  bool Execute();
  // One step; true only when it gave a row. Past the last row it stays false.
  bool Step();
  // Columns of the current row count from 0. A NULL column reads as 0 or "".
  int GetInt(int column);
  std::string GetText(int column);
  int ColumnCount();

  bool IsValid() const { return m_stmt != nullptr; }
  // SQLite's result code of the last preparation, Step or Execute (SQLITE_MISUSE for a null handle).
  int ResultCode() const { return m_rc; }

 private:
  sqlite3_stmt* m_stmt = nullptr;
  int m_rc = 0;
  std::string m_text;
  // Set once Step has run out of rows: SQLite would start the statement over on the next step.
  bool m_done = false;
};

// One connection, shared by all threads (SQLite serializes the calls on it).
class CSQLite {
 public:
  CSQLite() = default;
  virtual ~CSQLite();
  CSQLite(const CSQLite&) = delete;
  CSQLite& operator=(const CSQLite&) = delete;

  // Opens (creating when missing) the database file read-write; true on SQLITE_OK.
  bool Open(const std::string& path);
  // How long a statement waits for another connection's lock before it fails with SQLITE_BUSY.
  bool SetBusyTimeout(int milliseconds);
  // Never null; a statement that failed to prepare has a null handle.
  std::unique_ptr<CStatement> Prepare(const std::string& sql);
  // Prepare, Execute, discard: for statements that return no rows.
  bool Execute(const std::string& sql);

  const std::string& Path() const { return m_path; }
  sqlite3* Handle() const { return m_db; }

 private:
  sqlite3* m_db = nullptr;
  std::string m_path;
};
