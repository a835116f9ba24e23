#include "logserver/LimitedLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "servicelog/servicelog.h"

namespace ZEL {

LimitedLog::LimitedLog(std::string what, std::chrono::milliseconds interval, unsigned burst)
    : budget_(interval, burst), what_(std::move(what)) {}

bool LimitedLog::write(int level, const char* format, ...) {
  std::uint64_t held = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!budget_.take(held)) {
      heldLevel_ = std::max(heldLevel_, level);
      return false;
    }
    heldLevel_ = 0;
  }
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (held == 0)
    writeLog(level, "%s", line);
  else
    writeLog(level, "%s (and %llu more like it not written one by one)", line, static_cast<unsigned long long>(held));
  return true;
}

void LimitedLog::flush() {
  std::uint64_t held;
  int level;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held = budget_.takeHeld();
    level = heldLevel_;
    heldLevel_ = 0;
  }
  if (held > 0)
    writeLog(level, "%s: %llu more lines not written one by one.", what_.c_str(),
             static_cast<unsigned long long>(held));
}

bool LimitedLog::holding() {
  std::lock_guard<std::mutex> lock(mutex_);
  return budget_.held() > 0;
}

std::string escapedPrefix(const std::string& text, std::size_t max) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t need = c == '\\' ? 2 : (c >= 0x20 && c < 0x7f) ? 1 : 4;
    if (out.size() + need > max) break;
    if (c == '\\') {
      out += "\\\\";
    } else if (need == 1) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace ZEL
