#include "platform/core/linelimit.h"

#include <chrono>
#include <cstdio>

namespace ovl::platform {

namespace {

std::size_t hashOf(LogSite site, int level) {
  std::uint64_t x = reinterpret_cast<std::uintptr_t>(site.file);
  x ^= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(site.line)) << 20) ^
       (static_cast<std::uint64_t>(static_cast<std::uint32_t>(level)) << 52);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}

}  // namespace

void LineLimiter::reset(const LineLimits& limits) {
  limits_ = limits;
  for (Slot& s : slots_) s = Slot{};
  nextDue_ = kNever;
}

std::int64_t LineLimiter::now() const {
  if (limits_.nowMs) return limits_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

LineLimiter::Slot& LineLimiter::slotFor(LogSite site, int level, std::int64_t now) {
  const std::size_t home = hashOf(site, level);
  Slot* free = nullptr;
  for (std::size_t i = 0; i < kProbe; ++i) {
    Slot& s = slots_[(home + i) % kSlots];
    if (s.file == site.file && s.line == site.line && s.level == level && s.file != nullptr) return s;
    // A slot whose window is over and whose count was said belongs to no one any more.
    if (free == nullptr && (s.file == nullptr || (s.counted == 0 && ended(s, now)))) free = &s;
  }
  if (free == nullptr) return slots_[kSlots];
  *free = Slot{site.file, site.line, level, now, 0, 0};
  return *free;
}

bool LineLimiter::admit(LogSite site, int level, std::int64_t now) {
  Slot& s = slotFor(site, level, now);
  // A window begins with the first line after the last one ended (the shared slot's first, too).
  if (s.counted == 0 && (s.written == 0 || ended(s, now))) {
    s.start = now;
    s.written = 0;
    s.level = level;
  }
  if (s.written < limits_.allowance) {
    ++s.written;
    return true;
  }
  if (s.counted++ == 0 && s.start + limits_.windowMs < nextDue_) nextDue_ = s.start + limits_.windowMs;
  // The shared slot says its summary at the highest level it counted.
  if (level > s.level) s.level = level;
  return false;
}

bool LineLimiter::take(Slot& s, Summary& out) {
  out = Summary{s.level, s.counted};
  s.counted = 0;
  return true;
}

bool LineLimiter::takeDue(std::int64_t now, Summary& out) {
  if (now < nextDue_) return false;
  std::int64_t next = kNever;
  for (Slot& s : slots_) {
    if (s.counted == 0) continue;
    // Its window stays over: the site's next line begins a new one.
    if (ended(s, now)) return take(s, out);
    if (s.start + limits_.windowMs < next) next = s.start + limits_.windowMs;
  }
  nextDue_ = next;
  return false;
}

bool LineLimiter::takePending(Summary& out) {
  for (Slot& s : slots_)
    if (s.counted != 0) return take(s, out);
  nextDue_ = kNever;
  return false;
}

void LineLimiter::summaryText(std::uint64_t count, char* out, std::size_t room) {
  std::snprintf(out, room, "(%llu more like this in the last minute)", static_cast<unsigned long long>(count));
}

}  // namespace ovl::platform
