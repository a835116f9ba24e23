#include "platform/core/timetext.h"

#include <locale.h>
#include <time.h>

namespace ovl::platform {

bool localTimeOf(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

std::time_t timeOfUtc(std::tm& tm) { return ::timegm(&tm); }

namespace {
std::int64_t readMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

std::int64_t wallClockMs() { return readMs(CLOCK_REALTIME); }
std::int64_t bootClockMs() { return readMs(CLOCK_BOOTTIME); }

std::size_t formatTimeC(char* out, std::size_t room, const char* format, const std::tm& tm) {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strftime_l(out, room, format, &tm, c);
}

}  // namespace ovl::platform
