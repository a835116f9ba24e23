// Shared fixture of the store tests: a fresh root, a fresh log and database, the service key.
#pragma once
#include <optional>
#include <string>

#include "platform/registry/registry.h"
#include "store/OvDatabase.h"
#include "store/OvDatabase_test.h"
#include "sysinfo/Regkey.h"
#include "tests/harness/registry_values.h"
#include "tests/harness/sqlite_reader.h"
#include "tests/harness/trace_db_root_test.h"

namespace storetest {

class StoreTest : public ovltest::TraceDbRootTest {
 protected:
  void SetUp() override {
    TraceDbRootTest::SetUp();
    createServiceKey();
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
    return ovltest::regString(HKEY_LOCAL_MACHINE, kZelKeyPath, name);
  }
  static void regSet(const char* name, const std::string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
};

}  // namespace storetest
