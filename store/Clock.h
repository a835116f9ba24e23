// The clocks of the service: the wall clock that stamps rows and messages (through OvDatabase::Now)
// and a monotonic clock that keeps counting while the machine sleeps, so that a clock watcher can
// tell a clock that was set from a machine that was suspended. Tests put one of their own in place.
#pragma once
#include <cstdint>

namespace ZEL {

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
