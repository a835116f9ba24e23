// Shared fixture of the store tests: a fresh root, a fresh log and database, the service key.
#pragma once
#include <sqlite3.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/registry/registry.h"
#include "service/log/servicelog_test.h"
#include "store/OvDatabase.h"
#include "store/OvDatabase_test.h"
#include "sysinfo/Regkey.h"
#include "tests/harness/ovltest.h"

namespace storetest {

// A second connection on a database file, as an operator's sqlite3 would hold it.
class RawDb {
 public:
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  // The first column of the first row, or nullopt.
  std::optional<std::string> scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::optional<std::string> r;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      r = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(st);
    return r;
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ovltest::RootTest {
 protected:
  void SetUp() override {
    // TEMP points into the case's root, which is gone after the case.
    ::setenv("TMPDIR", "/tmp", 0);
    RootTest::SetUp();
    resetServiceLogForTest();
    ZEL::resetOvDatabaseForTest();
    createServiceKey();
  }
  void TearDown() override {
    ZEL::resetOvDatabaseForTest();
    resetServiceLogForTest();
    RootTest::TearDown();
  }

  // The process-wide database, built afresh as at a service start.
  ZEL::OvDatabase* restart() {
    ZEL::resetOvDatabaseForTest();
    return ZEL::OvDatabase::GetInstance();
  }
  ZEL::OvDatabase* db() { return ZEL::OvDatabase::GetInstance(); }

  static void createServiceKey() {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  static void deleteServiceKey() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, kZelKeyPath); RegDeleteKeyA(HKEY_LOCAL_MACHINE, kZelKeyPath); }

  // A value of the service key; nullopt when the key or the value is missing.
  static std::optional<std::string> regGet(const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
    char buf[1024] = {};
    DWORD size = sizeof buf, type = 0;
    LONG rc = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return std::string(buf);
  }
  static void regSet(const char* name, const std::string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  std::string log() const { return ovltest::readFile(serviceLog()); }
  // Whether the log holds an entry of this level with this message line.
  bool logHas(int level, const std::string& message) const { return find(level, message + "\r\n"); }
  bool logHasPrefix(int level, const std::string& start) const { return find(level, start); }

 private:
  bool find(int level, const std::string& line) const {
    std::string text = log();
    std::string tag = "[" + std::to_string(level) + "]";
    for (size_t pos = text.find(tag); pos != std::string::npos; pos = text.find(tag, pos + 1)) {
      size_t eol = text.find("\r\n", pos);
      if (eol != std::string::npos && text.compare(eol + 2, line.size(), line) == 0) return true;
    }
    return false;
  }
};

}  // namespace storetest
