// The clocks of the service: the wall clock that stamps rows and messages (through OvDatabase::Now)
// and a monotonic clock that keeps counting while the machine sleeps, so that a clock watcher can
// tell a clock that was set from a machine that was suspended. Tests put one of their own in place.
#pragma once
#include <cstdint>

namespace ZEL {

// Time stamps and shifts from outside are taken only when they give a time within the years 1970
// to 2199 (in seconds since 1970): then no arithmetic on them overflows and every stamp is a date.
inline constexpr std::int64_t kTimeLimit = 7258118400;  // 2200-01-01 00:00:00 UTC, itself out
constexpr bool saneTime(std::int64_t t) { return t >= 0 && t < kTimeLimit; }
// Whether the local clock plus shift is such a time; false also when the sum does not fit.
inline bool saneShift(std::int64_t local, std::int64_t shift) {
  std::int64_t t = 0;
  return !__builtin_add_overflow(local, shift, &t) && saneTime(t);
}

class Clock {
 public:
  struct Reading {
    std::int64_t wallMs = 0;  // milliseconds since 1970 (UTC) by the local clock
    std::int64_t bootMs = 0;  // milliseconds since boot, suspend included (CLOCK_BOOTTIME)
  };
  virtual ~Clock() = default;
  // Both clocks at one moment.
  virtual Reading read() const;
  std::int64_t wallSeconds() const;

  // The machine's clocks.
  static const Clock& system();
};

}  // namespace ZEL
