// A connection of a test's own on a SQLite file, to look at what the code under test wrote.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;

namespace ovltest {

// Opens the file read-only and waits out a writer's lock for up to busyTimeout. A file that
// cannot be opened reads as empty: no rows, count -1, no tables.
class SqliteReader {
 public:
  using Row = std::vector<std::string>;
  using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  explicit SqliteReader(const std::string& path, std::chrono::milliseconds busyTimeout = kBusyTimeout);
  ~SqliteReader();
  SqliteReader(SqliteReader&& other) noexcept;
  SqliteReader& operator=(SqliteReader&& other) noexcept;
  SqliteReader(const SqliteReader&) = delete;
  SqliteReader& operator=(const SqliteReader&) = delete;

  bool ok() const { return db_ != nullptr; }
  // Every row of a query, every column as text (NULL as ""); params bind to ?1, ?2, ...
  template <class... P>
  std::vector<Row> rows(const std::string& sql, const P&... params) {
    return query(sql, {toParam(params)...});
  }
  // The first column of the first row, or nullopt when there is no row.
  template <class... P>
  std::optional<std::string> scalar(const std::string& sql, const P&... params) {
    auto r = rows(sql, params...);
    if (r.empty() || r[0].empty()) return std::nullopt;
    return r[0][0];
  }
  // count(*) of a table, -1 when it cannot be read (missing table).
  int count(const std::string& table);
  bool tableExists(const std::string& name);
  // Runs statements without results (a transaction's begin and commit, or writes on a writer).
  bool exec(const std::string& sql);

 protected:
  SqliteReader(const std::string& path, int openFlags, std::chrono::milliseconds busyTimeout);

 private:
  template <class T>
  static Param toParam(const T& v) {
    if constexpr (std::is_same_v<T, std::nullptr_t>) return nullptr;
    else if constexpr (std::is_integral_v<T>) return static_cast<std::int64_t>(v);
    else if constexpr (std::is_floating_point_v<T>) return static_cast<double>(v);
    else return std::string(v);
  }
  std::vector<Row> query(const std::string& sql, const std::vector<Param>& params);

  sqlite3* db_ = nullptr;
};

// The same on a connection that may write, creating the file when it is missing: a second
// program on the database, as an operator's sqlite3 would be.
class SqliteWriter : public SqliteReader {
 public:
  explicit SqliteWriter(const std::string& path, std::chrono::milliseconds busyTimeout = kBusyTimeout);
};

}  // namespace ovltest
