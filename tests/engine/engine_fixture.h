// Shared fixture of the engine tests: a fresh root, log and database per case, and a second
// connection on the trace database to look at what the workers wrote.
#pragma once
#include <string>

#include "store/OvDatabase.h"
#include "tests/harness/sqlite_reader.h"
#include "tests/harness/trace_db_root_test.h"

namespace enginetest {

class EngineTest : public ovltest::TraceDbRootTest {
 protected:
  // Builds the database as a service start does (tables created), so a raw connection can look.
  ZEL::OvDatabase* openDb() { return ZEL::OvDatabase::GetInstance(); }
  // A connection of its own on the trace database; some cases change rows through it.
  ovltest::SqliteWriter raw() { return ovltest::SqliteWriter(traceDb()); }
};

}  // namespace enginetest
