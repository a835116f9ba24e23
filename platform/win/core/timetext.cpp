#include "platform/core/timetext.h"


#include "platform/core/windef.h"

namespace ovl::platform {

bool localTimeOf(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

std::time_t timeOfUtc(std::tm& tm) { return _mkgmtime(&tm); }

std::int64_t wallClockMs() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return ticks / 10000 - 11644473600000LL;  // 100 ns units since 1601
}

// The tick count goes on while the machine sleeps.
std::int64_t bootClockMs() { return static_cast<std::int64_t>(GetTickCount64()); }

// The runtime's locale is "C" unless a program sets another, and these programs never do.
std::size_t formatTimeC(char* out, std::size_t room, const char* format, const std::tm& tm) {
  return std::strftime(out, room, format, &tm);
}

}  // namespace ovl::platform
