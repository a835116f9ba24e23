// A thin object layer over one SQLite connection and its prepared statements.
// Nothing here throws: failures are false, a null statement handle, 0 or empty text. A failure of the
// machine (a full disk, a file that cannot be written or is not a database) is also written to the
// service log at level 4 with SQLite's message, once per kind of failure and minute.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// Says failing statements in the service log without flooding it: one line per kind of failure (the
// operation and SQLite's result code) and interval, with the number of failures left unsaid since.
class SqliteFailureLog {
 public:
  static constexpr std::chrono::seconds kInterval{60};
  explicit SqliteFailureLog(std::chrono::steady_clock::duration interval = kInterval) : m_interval(interval) {}

  // op: "prepare", "bind", "step"...; code: SQLite's (extended) result code.
  void report(const char* op, int code, const std::string& message, const std::string& sql);

 private:
  struct Kind {
    std::chrono::steady_clock::time_point last;
    unsigned long unsaid = 0;
  };
  const std::chrono::steady_clock::duration m_interval;
  std::mutex m_lock;
  std::map<std::pair<std::string, int>, Kind> m_kinds;
};

// One prepared statement. A failed preparation leaves a null handle: Step and Execute give
// false, GetInt 0, GetText "", ColumnCount 0.
class CStatement {
 public:
  CStatement(const std::string& sql, sqlite3* connection, SqliteFailureLog* failures = nullptr);
  virtual ~CStatement();
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;

  // Parameters count from 1; bind after construction and before the first Step or Execute.
  bool Bind(int index, int value);
  bool Bind(int index, std::int64_t value);
  bool Bind(int index, const std::string& value);
  bool Bind(int index, const char* value);
  // Bound without a copy: value must stay as it is until the next Execute or Step has run.
  bool BindUncopied(int index, const std::string& value);

  // One step, then a reset; true when the step gave a row or finished.
  bool Execute();
  // One step; true only when it gave a row. Past the last row it stays false; Failed() tells an
  // error from the end of the rows.
  bool Step();
  // Back to before the first step, the bindings kept: a reading statement used again.
  void Reset();
  // Columns of the current row count from 0. A NULL column reads as 0 or "".
  int GetInt(int column);
  long long GetInt64(int column);
  std::string GetText(int column);
  int ColumnCount();

  bool IsValid() const { return m_stmt != nullptr; }
  // Whether preparing, binding or stepping this statement has failed (the end of the rows is no
  // failure); ErrorCode is SQLite's result code of the last failure, 0 when none.
  bool Failed() const { return m_error != 0; }
  int ErrorCode() const { return m_error; }

 private:
  // Records a failed call's result code and SQLite's message about it (call with the connection
  // held, right after the failing call), then says it in the log (call without holding it).
  void noteFailure(int rc);
  void sayFailure(const char* op);
  void fail(const char* op, int rc);

  sqlite3* m_conn = nullptr;
  sqlite3_stmt* m_stmt = nullptr;
  SqliteFailureLog* m_failures = nullptr;
  std::string m_sql;
  std::string m_text;
  std::string m_message;
  int m_error = 0;
  // Set once Step has run out of rows: SQLite would start the statement over on the next step.
  bool m_done = false;
};

// One connection, shared by all threads (SQLite serializes the calls on it).
class CSQLite {
 public:
  // Settings of the SQLite library for the whole process, for a program whose hot path writes
  // through it: no memory statistics, which would take one process-wide lock on every allocation
  // SQLite makes. Called once, before any thread uses SQLite; false when SQLite was in use already.
  static bool ConfigureProcess();

  explicit CSQLite(std::chrono::steady_clock::duration failureLogInterval = SqliteFailureLog::kInterval)
      : m_failures(failureLogInterval) {}
  virtual ~CSQLite();
  CSQLite(const CSQLite&) = delete;
  CSQLite& operator=(const CSQLite&) = delete;

  // Opens (creating when missing) the database file read-write; true on SQLITE_OK. On failure
  // ErrorMessage() says why.
  bool Open(const std::string& path);
  // Opens an existing database for reading only, when it is a regular file (not a symlink) of root
  // or of this user that no one else may write; for tools that look at the service's file.
  bool OpenForReading(const std::string& path);
  // Checks that the open file is a readable database. One that is not (SQLite finds no database or a
  // damaged one) is renamed aside beside it, never deleted, and a new database is opened in its place;
  // aside receives the new name ("" when nothing was set aside). False when even the new file cannot
  // be opened; ErrorMessage() then says why.
  bool SetAsideIfDamaged(std::string& aside);
  // Closes the connection; statements still held keep it open until they are finalized. Later
  // statements fail (a null connection).
  void Close() { close(); }
  // How long a statement waits for another connection's lock before it fails with SQLITE_BUSY.
  bool SetBusyTimeout(int milliseconds);
  // Never null; a statement that failed to prepare has a null handle.
  std::unique_ptr<CStatement> Prepare(const std::string& sql);
  // Prepare, Execute, discard: for statements that return no rows.
  bool Execute(const std::string& sql);
  // Whether a transaction is open on the connection (a failed "commit" may leave it open, or SQLite
  // may have rolled it back by itself).
  bool InTransaction() const;
  // Whether the connection could only open its file for reading.
  bool IsReadOnly() const;
  // SQLite's message about the connection's last failure.
  std::string ErrorMessage() const;

  const std::string& Path() const { return m_path; }
  sqlite3* Handle() const { return m_db; }

 private:
  void close();
  // 0 when the schema and every page can be read, else SQLite's result code.
  int probe();

  sqlite3* m_db = nullptr;
  std::string m_path;
  int m_openCode = 0;
  std::string m_reason;  // why the file could not be used, when SQLite's message does not say it
  int m_busyTimeoutMs = 0;
  SqliteFailureLog m_failures;
};
