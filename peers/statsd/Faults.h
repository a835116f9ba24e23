// Faults injected through the admin interface: each hits `count` requests after `skip` matching
// ones, matching by path (without the query) and method when they are given.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace statsd {

struct Fault {
  std::optional<std::string> path, method;
  std::int64_t skip = 0, count = 1;
  std::int64_t seen = 0;  // matching requests so far

  std::optional<int> status;
  std::int64_t delayMs = 0;
  bool noReply = false;
  bool closeAfterHeaders = false;
  std::optional<std::string> redirect;
  std::optional<std::int64_t> bodyBytes;
  std::optional<std::string> body;
  std::optional<std::string> result;
  bool lowercaseHex = false;
};

class Faults {
 public:
  static constexpr std::size_t kMaxFaults = 64;
  static constexpr std::int64_t kMaxDelayMs = 600000;
  // Twice the longest strategy reply a client reads, so that a reply past it can be made.
  static constexpr std::int64_t kMaxBodyBytes = 2 << 20;
  static constexpr std::int64_t kMaxCount = 1000000000;

  // A fault document, or {"clear": true}. false with a reason when it is not one.
  bool add(const std::string& text, std::string& error);
  // The fault that hits this request, if any; every matching fault counts the request.
  std::optional<Fault> hit(const std::string& method, const std::string& path);

 private:
  std::mutex m_lock;  // the server's threads share the faults
  std::vector<Fault> m_faults;
};

}  // namespace statsd
