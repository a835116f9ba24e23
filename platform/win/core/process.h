// What the system tells of another process on Windows.
#pragma once
#include <string>

#include "platform/core/windef.h"

namespace ovl::platform::win {

// When the process started, in seconds since 1970; 0 when it cannot be opened.
long long processStartTime(DWORD pid);
// The full path of the process's program; empty when it cannot be opened.
std::string processImagePath(DWORD pid);

}  // namespace ovl::platform::win
