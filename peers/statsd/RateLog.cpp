#include "peers/statsd/RateLog.h"

namespace statsd {

void RateLog::write(const std::string& kind, const std::string& line, Clock::time_point now) {
  flush(now);
  auto it = m_kinds.find(kind);
  if (it == m_kinds.end() && m_kinds.size() >= kMaxKinds) it = m_kinds.find("other lines");
  if (it != m_kinds.end()) {
    ++it->second.more;
    return;
  }
  m_kinds.emplace(m_kinds.size() >= kMaxKinds ? "other lines" : kind, Kind{now, 0});
  std::fprintf(m_out, "ovl-statsd: %s\n", line.c_str());
  std::fflush(m_out);
}

void RateLog::flush(Clock::time_point now, bool force) {
  for (auto it = m_kinds.begin(); it != m_kinds.end();) {
    if (!force && now - it->second.since < m_window) {
      ++it;
      continue;
    }
    if (it->second.more > 0)
      std::fprintf(m_out, "ovl-statsd: %s: (%lld more like this in the last minute)\n", it->first.c_str(),
                   static_cast<long long>(it->second.more));
    it = m_kinds.erase(it);
  }
  std::fflush(m_out);
}

}  // namespace statsd
