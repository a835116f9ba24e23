// What ovl-statsd counts for a monitoring system since it started: the messages it stored by
// type, the posts it refused by reason, the refused posts it did not keep, and how long the store
// took, read and write apart. GET /metrics on the page's listener gives them in the Prometheus
// text format. The label values are a fixed few, whatever the posts hold. Safe from any thread.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace statsd {

enum class StoreOp { Read, Write };

class Metrics {
 public:
  // Upper bounds of the latency buckets, in seconds.
  static constexpr std::array<double, 8> kBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.05, 0.25, 1.0};

  // A stored message: deciphered or bare with its msg_type, or one that could not be read.
  void received(const std::string& msgType, bool readable);
  // A refused post, by the short name of its reason (refusalCode).
  void refused(const std::string& code);
  void notKept();
  void storeTime(StoreOp op, std::chrono::steady_clock::duration took);
  // Times f, a call of the store, and gives what it gives.
  template <class F>
  auto timed(StoreOp op, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    auto result = f();
    storeTime(op, std::chrono::steady_clock::now() - start);
    return result;
  }

  // The text exposition of every counter.
  std::string text() const;

 private:
  struct Histogram {
    std::array<std::int64_t, kBuckets.size()> counts{};  // of each bucket alone
    std::int64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex m_mutex;
  std::map<std::string, std::int64_t> m_received, m_refused;
  std::int64_t m_notKept = 0;
  Histogram m_read, m_write;
};

// The short name of why a post was refused, from this server's note of it: "not_json",
// "not_envelope", "bad_app_id", "bad_number", "not_deciphered", "too_large", "malformed", else "other".
std::string refusalCode(const std::string& note);

// How many refused posts are kept: up to perMinute at once, and perMinute more each minute as the
// minute goes. A client that posts nothing but refusals can make the server write no more.
class RefusalBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalBudget(int perMinute = 60) : m_perMinute(perMinute), m_tokens(perMinute) {}
  bool take(Clock::time_point now = Clock::now());

 private:
  std::mutex m_mutex;
  int m_perMinute;
  double m_tokens;
  Clock::time_point m_last{};
  bool m_started = false;
};

}  // namespace statsd
