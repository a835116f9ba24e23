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

bool LineWindow::admit(std::int64_t now, unsigned allowance, std::int64_t length) {
  if (begins(now, length)) {
    start = now;
    written = 0;
  }
  if (written < allowance) {
    ++written;
    return true;
  }
  ++counted;
  return false;
}

void summaryText(std::uint64_t count, char* out, std::size_t room) {
  std::snprintf(out, room, "(%llu more like this in the last minute)", static_cast<unsigned long long>(count));
}

std::string summaryText(std::uint64_t count) {
  char text[64];  // room for the largest count
  summaryText(count, text, sizeof text);
  return text;
}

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
    if (free == nullptr && (s.file == nullptr || (s.window.counted == 0 && ended(s, now)))) free = &s;
  }
  if (free == nullptr) return slots_[kSlots];
  *free = Slot{site.file, site.line, level, LineWindow{now, 0, 0}};
  return *free;
}

bool LineLimiter::admit(LogSite site, int level, std::int64_t now) {
  Slot& s = slotFor(site, level, now);
  // The shared slot's window, too, takes the level of the line that begins it.
  if (s.window.begins(now, limits_.windowMs)) s.level = level;
  if (s.window.admit(now, limits_.allowance, limits_.windowMs)) return true;
  const std::int64_t end = s.window.start + limits_.windowMs;
  if (s.window.counted == 1 && end < nextDue_) nextDue_ = end;
  // The shared slot says its summary at the highest level it counted.
  if (level > s.level) s.level = level;
  return false;
}

bool LineLimiter::take(Slot& s, Summary& out) {
  out = Summary{s.level, s.window.counted};
  s.window.counted = 0;
  return true;
}

bool LineLimiter::takeDue(std::int64_t now, Summary& out) {
  if (now < nextDue_) return false;
  std::int64_t next = kNever;
  for (Slot& s : slots_) {
    if (s.window.counted == 0) continue;
    // Its window stays over: the site's next line begins a new one.
    if (ended(s, now)) return take(s, out);
    if (s.window.start + limits_.windowMs < next) next = s.window.start + limits_.windowMs;
  }
  nextDue_ = next;
  return false;
}

bool LineLimiter::takePending(Summary& out) {
  for (Slot& s : slots_)
    if (s.window.counted != 0) return take(s, out);
  nextDue_ = kNever;
  return false;
}

void KindLimiter::due(const LineWindow& w) {
  if (w.start + limits_.windowMs < nextEnd_) nextEnd_ = w.start + limits_.windowMs;
}

bool KindLimiter::admit(const std::string& kind, std::int64_t now) {
  auto it = kinds_.find(kind);
  if (it == kinds_.end() && kinds_.size() >= limits_.maxKinds) {
    if (others_.admit(now, limits_.othersAllowance, limits_.windowMs)) return true;
    due(others_);
    return false;
  }
  if (it == kinds_.end()) it = kinds_.emplace(kind, LineWindow{}).first;
  const bool full = it->second.admit(now, limits_.allowance, limits_.windowMs);
  // A kind is followed until its window is over, counted or not: so are the kinds bounded.
  due(it->second);
  return full;
}

std::vector<KindLimiter::Count> KindLimiter::takeDue(std::int64_t now) {
  std::vector<Count> out;
  if (now < nextEnd_) return out;
  nextEnd_ = kNever;
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    if (!it->second.over(now, limits_.windowMs)) {
      due(it->second);
      ++it;
      continue;
    }
    if (it->second.counted > 0) out.push_back(Count{it->first, it->second.counted});
    it = kinds_.erase(it);
  }
  if (others_.counted > 0) {
    if (others_.over(now, limits_.windowMs)) {
      out.push_back(Count{limits_.othersKind, others_.counted});
      others_ = LineWindow{};
    } else {
      due(others_);
    }
  }
  return out;
}

std::vector<KindLimiter::Count> KindLimiter::takeAll() {
  std::vector<Count> out;
  for (const auto& [kind, w] : kinds_)
    if (w.counted > 0) out.push_back(Count{kind, w.counted});
  if (others_.counted > 0) out.push_back(Count{limits_.othersKind, others_.counted});
  kinds_.clear();
  others_ = LineWindow{};
  nextEnd_ = kNever;
  return out;
}

}  // namespace ovl::platform
