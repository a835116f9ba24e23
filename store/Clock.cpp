/*
 * Reads the platform's two clocks and derives whole wall seconds through the overridable read().
 */
#include "store/Clock.h"

#include "platform/core/timetext.h"

namespace ZEL {

Clock::Reading Clock::read() const { return {ovl::platform::wallClockMs(), ovl::platform::bootClockMs()}; }

std::int64_t Clock::wallSeconds() const {
  const std::int64_t ms = read().wallMs;
  // Rounds down below zero too: -1 ms gives -(1000 / 1000) = -1, not 0.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

const Clock& Clock::system() {
  static const Clock clock;
  return clock;
}

}  // namespace ZEL
