// Test-only: lets one test process run several cases, each with a fresh data folder.
#pragma once

// Closes the log file and forgets the resolved data folder.
void resetServiceLogForTest();
