#include "peers/msgcenter/Log.h"

namespace msgcenter {

namespace {

constexpr const char* kOthers = "lines of other kinds";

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

}  // namespace

Log::Log(std::FILE* out, const LogLimits& limits, Clock clock) : out_(out), limits_(limits), clock_(std::move(clock)) {}

Log::~Log() { flush(true); }

void Log::write(const std::string& text) {
  std::fprintf(out_, "ovl-msgcenter: %s\n", bounded(text, limits_.maxLine).c_str());
  std::fflush(out_);
}

void Log::endWindows(std::chrono::steady_clock::time_point now, bool all) {
  auto said = [&](const std::string& kind, const Kind& k) {
    if (k.more > 0) write(kind + " (" + std::to_string(k.more) + " more like this in the last minute)");
  };
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    if (all || now - it->second.since >= limits_.window) {
      said(it->first, it->second);
      it = kinds_.erase(it);
    } else {
      ++it;
    }
  }
  if (others_.more > 0 && (all || now - others_.since >= limits_.window)) {
    said(kOthers, others_);
    others_ = Kind();
  }
}

bool Log::say(const std::string& kind, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  const auto now = clock_();
  endWindows(now, false);
  auto it = kinds_.find(kind);
  if (it != kinds_.end()) {
    ++it->second.more;
    return false;
  }
  if (kinds_.size() >= limits_.maxKinds) {
    if (others_.more++ == 0) others_.since = now;
    return false;
  }
  kinds_.emplace(kind, Kind{now, 0});
  write(text);
  return true;
}

void Log::flush(bool all) {
  std::lock_guard<std::mutex> g(mu_);
  endWindows(clock_(), all);
}

}  // namespace msgcenter
