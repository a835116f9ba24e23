// Test-only: lets one test process run several cases, each with a fresh data folder.
#pragma once

#include "platform/core/linelimit.h"

// Closes the log file, forgets the resolved data folder and what the repeat limit counted, and puts
// back its usual limits.
void resetServiceLogForTest();
// Other limits for the repeat limit (a smaller allowance, a clock the test moves); counts begin anew.
void setServiceLogLimitsForTest(const ovl::platform::LineLimits& limits);
