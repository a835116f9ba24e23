// Shared fixture of the engine tests: a fresh root, log and database per case, and a second
// connection on the trace database to look at what the workers wrote.
#pragma once
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/log/servicelog_test.h"
#include "store/OvDatabase.h"
#include "store/OvDatabase_test.h"
#include "tests/harness/ovltest.h"

namespace enginetest {

// A connection of its own on the trace database.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Every row, every column as text (NULL as "").
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  // count(*) of a table, -1 when it cannot be read (missing table).
  int count(const std::string& table) {
    auto r = rows("select count(*) from \"" + table + "\"");
    return r.empty() ? -1 : std::stoi(r[0][0]);
  }
  bool tableExists(const std::string& name) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "select count(*) from sqlite_master where type='table' and name=?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    bool yes = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) > 0;
    sqlite3_finalize(st);
    return yes;
  }

 private:
  sqlite3* db_ = nullptr;
};

class EngineTest : public ovltest::RootTest {
 protected:
  void SetUp() override {
    // TEMP points into the case's root, which is gone after the case.
    ::setenv("TMPDIR", "/tmp", 0);
    RootTest::SetUp();
    resetServiceLogForTest();
    ZEL::resetOvDatabaseForTest();
  }
  void TearDown() override {
    ZEL::resetOvDatabaseForTest();
    resetServiceLogForTest();
    RootTest::TearDown();
  }

  // Builds the database as a service start does (tables created), so a raw connection can look.
  ZEL::OvDatabase* openDb() { return ZEL::OvDatabase::GetInstance(); }
  RawDb raw() { return RawDb(traceDb()); }

  std::string log() const { return ovltest::readFile(serviceLog()); }
  // Whether the log holds an entry of this level whose message line is exactly message.
  bool logHas(int level, const std::string& message) const { return logCount(level, message) > 0; }
  int logCount(int level, const std::string& message) const {
    const std::string text = log();
    const std::string tag = "[" + std::to_string(level) + "]";
    const std::string line = message + "\r\n";
    int n = 0;
    for (size_t pos = text.find(tag); pos != std::string::npos; pos = text.find(tag, pos + 1)) {
      size_t eol = text.find("\r\n", pos);
      if (eol != std::string::npos && text.compare(eol + 2, line.size(), line) == 0) ++n;
    }
    return n;
  }
  bool logContains(const std::string& piece) const { return log().find(piece) != std::string::npos; }
};

}  // namespace enginetest
