// Numbers that ovl-statsd takes from outside (posted messages, queries, configurations) are read
// here and range-checked before anything is computed with them.
#pragma once
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace statsd {

// Time stamps are seconds since 1970 from 1970 up to the end of 2199: anything else is no time a
// reporter can mean, and keeping to it leaves every difference and sum of two of them far from overflow.
inline constexpr std::int64_t kTimeLimit = 7258118400;  // 2200-01-01 00:00:00 UTC

// A decimal integer (an optional "-", then digits, nothing else) from min to max; nullopt otherwise.
inline std::optional<std::int64_t> readInteger(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty() || text.size() > 20 || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

inline std::optional<std::int64_t> readTime(std::string_view text) { return readInteger(text, 0, kTimeLimit - 1); }

inline std::optional<std::int32_t> readInt32(std::string_view text) {
  const auto v = readInteger(text, INT32_MIN, INT32_MAX);
  return v ? std::optional<std::int32_t>(static_cast<std::int32_t>(*v)) : std::nullopt;
}

}  // namespace statsd
