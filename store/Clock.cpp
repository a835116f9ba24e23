/*
 * Reads the machine's two clocks as milliseconds; whole seconds come from the wall reading.
 */
#include "store/Clock.h"

#include <time.h>

namespace ZEL {

namespace {
std::int64_t readMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

Clock::Reading Clock::read() const { return {readMs(CLOCK_REALTIME), readMs(CLOCK_BOOTTIME)}; }

std::int64_t Clock::wallSeconds() const {
  const std::int64_t ms = read().wallMs;
  // Rounds down: -1500 ms gives -2, where plain division would give -1.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

const Clock& Clock::system() {
  static const Clock clock;
  return clock;
}

}  // namespace ZEL
