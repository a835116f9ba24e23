// Test-only: lets one test process build the process-wide database afresh for each case.
#pragma once

namespace ZEL {
// Destroys the instance GetInstance built (closing its connection); the next GetInstance
// opens the database of the current data folder again.
void resetOvDatabaseForTest();
}  // namespace ZEL
