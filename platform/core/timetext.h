// Calendar time as the logs and the probe tell it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace ovl::platform {
// The local time of t; false when it cannot be told.
bool localTimeOf(std::time_t t, std::tm& out);
// The time_t of a broken-down UTC time (timegm).
std::time_t timeOfUtc(std::tm& tm);
// Milliseconds since 1970 (UTC) by the local clock, and since boot with the time asleep counted.
std::int64_t wallClockMs();
std::int64_t bootClockMs();
// strftime in the C locale, whatever the process's locale.
std::size_t formatTimeC(char* out, std::size_t room, const char* format, const std::tm& tm);
}  // namespace ovl::platform
