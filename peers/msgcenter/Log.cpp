#include "peers/msgcenter/Log.h"

#include <algorithm>

namespace msgcenter {

namespace {

// Printable, one line, at most max bytes, never ending inside a UTF-8 sequence.
std::string bounded(const std::string& text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max) + 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(c < 0x20 || c == 0x7f ? '?' : ch);
    if (out.size() == max) break;
  }
  if (out.size() < text.size()) {
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "...";
  }
  return out;
}

ovl::platform::KindLimits kindLimits(const LogLimits& l) {
  ovl::platform::KindLimits k;
  k.windowMs = l.window.count();
  k.maxKinds = l.maxKinds;
  // Lines of kinds past the bound are counted together, and none of them is written.
  k.othersKind = "lines of other kinds";
  k.othersAllowance = 0;
  return k;
}

}  // namespace

Log::Log(std::FILE* out, const LogLimits& limits, Clock clock)
    : out_(out), maxLine_(limits.maxLine), clock_(std::move(clock)), limiter_(kindLimits(limits)) {}

Log::~Log() { flush(true); }

std::int64_t Log::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
}

void Log::write(const std::string& text) {
  std::fprintf(out_, "ovl-msgcenter: %s\n", bounded(text, maxLine_).c_str());
  std::fflush(out_);
}

void Log::writeCounts(const std::vector<ovl::platform::KindLimiter::Count>& counts) {
  for (const auto& c : counts) write(c.kind + " " + ovl::platform::summaryText(c.count));
}

bool Log::say(const std::string& kind, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  const std::int64_t now = nowMs();
  writeCounts(limiter_.takeDue(now));
  if (!limiter_.admit(kind, now)) return false;
  write(text);
  return true;
}

void Log::flush(bool all) {
  std::lock_guard<std::mutex> g(mu_);
  writeCounts(all ? limiter_.takeAll() : limiter_.takeDue(nowMs()));
}

}  // namespace msgcenter
