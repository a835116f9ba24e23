// Fixture for cases that run the process-wide trace database in this process: a fresh root and
// log, and a database that GetInstance opens afresh in each case's data folder.
#pragma once
#include "store/OvDatabase_test.h"
#include "tests/harness/log_root_test.h"

namespace ovltest {

class TraceDbRootTest : public LogRootTest {
 protected:
  void SetUp() override {
    LogRootTest::SetUp();
    ZEL::resetOvDatabaseForTest();
  }
  void TearDown() override {
    ZEL::resetOvDatabaseForTest();
    LogRootTest::TearDown();
  }
};

}  // namespace ovltest
