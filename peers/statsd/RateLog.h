// ovl-statsd's lines about bad input and refusals, bounded: of each kind of line the first of a
// minute is written and the rest are counted, then summed up in one line "(N more like this in the
// last minute)". Anyone who can reach a port can cause them; without the bound they fill the disk.
// Any thread.
#pragma once
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/core/linelimit.h"

namespace statsd {

class RateLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Kinds followed at once; past that, new kinds share one ("other lines").
  static constexpr std::size_t kMaxKinds = 1024;

  explicit RateLog(std::FILE* out = stderr, std::chrono::seconds window = std::chrono::seconds(60));
  RateLog(const RateLog&) = delete;
  RateLog& operator=(const RateLog&) = delete;

  // Writes "ovl-statsd: LINE" unless a line of this kind was written less than a window ago; then
  // it only counts. kind names the line without its changing parts.
  void write(const std::string& kind, const std::string& line, Clock::time_point now = Clock::now());
  // Sums up the kinds whose window is over (all of them with force); called now and then, and at the end.
  void flush(Clock::time_point now = Clock::now(), bool force = false);

 private:
  std::mutex m_lock;
  std::FILE* m_out;
  ovl::platform::KindLimiter m_kinds;
};

}  // namespace statsd
