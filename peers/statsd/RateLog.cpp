/*
 * Prints lines as m_kinds admits them and sums up the rest, under one lock for both the counts and
 * the output. Each write flushes first, so summaries that are due come out before the new line.
 */
#include "peers/statsd/RateLog.h"

namespace statsd {

namespace {

std::int64_t msOf(RateLog::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

ovl::platform::KindLimits kindLimits(std::chrono::seconds window) {
  ovl::platform::KindLimits k;
  k.windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
  k.maxKinds = RateLog::kMaxKinds;
  k.othersKind = "other lines";
  k.othersAllowance = 1;
  return k;
}

}  // namespace

RateLog::RateLog(std::FILE* out, std::chrono::seconds window) : m_out(out), m_kinds(kindLimits(window)) {}

void RateLog::write(const std::string& kind, const std::string& line, Clock::time_point now) {
  // Must come before the lock is taken: flush locks the same mutex, which is not recursive.
  flush(now);
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_kinds.admit(kind, msOf(now))) return;
  std::fprintf(m_out, "ovl-statsd: %s\n", line.c_str());
  std::fflush(m_out);
}

void RateLog::flush(Clock::time_point now, bool force) {
  std::lock_guard<std::mutex> hold(m_lock);
  // With force, counts whose window still runs are taken too.
  for (const auto& c : force ? m_kinds.takeAll() : m_kinds.takeDue(msOf(now)))
    std::fprintf(m_out, "ovl-statsd: %s: %s\n", c.kind.c_str(), ovl::platform::summaryText(c.count).c_str());
  std::fflush(m_out);
}

}  // namespace statsd
