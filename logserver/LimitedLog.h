// A kind of service-log line that any local client can cause as often as it likes, written through
// a budget: at most `burst` lines at once, then one per interval. A line that goes out after some
// were held back says how many; flush() tells those that no later line has told.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/core/usershare.h"

namespace ZEL {

class LimitedLog {
 public:
  // what names the kind in the summary line, as the lines themselves begin.
  LimitedLog(std::string what, std::chrono::milliseconds interval, unsigned burst);

  // writeLog(level, format, ...) when the budget allows; false when the line was held back.
  bool write(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Writes "<what>: N more lines not written one by one." for the lines held back; any thread.
  void flush();
  bool holding();

 private:
  std::mutex mutex_;
  ovl::platform::LogBudget budget_;
  const std::string what_;
  int heldLevel_ = 0;  // the highest level held back
};

// At most max characters of text, for a log line: printable ASCII as it is, a backslash doubled,
// every other byte as \xNN; "..." and the size when the text was cut.
std::string escapedPrefix(const std::string& text, std::size_t max = 200);

}  // namespace ZEL
