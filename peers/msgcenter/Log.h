// The message center's log (standard error), bounded whatever its clients send: every line is cut
// to a length with its control characters replaced, and a line of a kind already written within
// the last minute is only counted; once that minute is over (or at the end) the count follows as
// "<kind> (N more like this in the last minute)".
#pragma once
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/linelimit.h"

namespace msgcenter {

struct LogLimits {
  std::size_t maxLine = 400;  // bytes of a line's text
  std::chrono::milliseconds window = std::chrono::minutes(1);
  std::size_t maxKinds = 256;  // kinds counted at once; lines of further kinds are counted together
};

class Log {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Log(std::FILE* out, const LogLimits& limits = LogLimits(), Clock clock = std::chrono::steady_clock::now);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // kind names what makes lines alike: a fixed text, with a user id where each user's lines count
  // apart. Any thread.
  // True when the line was written, false when it was only counted.
  bool say(const std::string& kind, const std::string& text);
  // Writes the counts of the windows that are over; with all, every count and the windows end.
  void flush(bool all = false);

 private:
  std::int64_t nowMs() const;
  void write(const std::string& text);
  void writeCounts(const std::vector<ovl::platform::KindLimiter::Count>& counts);

  std::FILE* out_;
  const std::size_t maxLine_;
  const Clock clock_;
  std::mutex mu_;
  ovl::platform::KindLimiter limiter_;
};

}  // namespace msgcenter
