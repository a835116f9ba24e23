// What ovl-statsd serves: the applications (APP and KEY strategies), the POST strategy, and the
// offset it adds to its clock for the TIME strategy. Read from a JSON file or an admin request:
//   {"apps": [{"name": "M", "id": 12, "start": true, "key": "0123456789abcdef"}],
//    "post": {"start": true, "period": 60}, "time_offset": 0}
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace statsd {

struct AppConfig {
  std::string name;
  std::int32_t id = 0;
  bool start = true;
  std::optional<std::string> key;  // at most 16 characters
};

inline constexpr std::int32_t kMaxPostPeriod = 86400;

struct Config {
  std::vector<AppConfig> apps;
  bool postStart = true;
  std::int32_t postPeriod = 60;
  std::int64_t timeOffset = 0;

  // The key handed out for an id, when there is one.
  std::optional<std::string> keyOf(std::int64_t id) const;
};

// false with a reason when the text is not such a document.
bool parseConfig(const std::string& text, Config& out, std::string& error);

// The strategy documents (plain JSON, before enciphering) of types 100 to 103; empty for others.
std::string strategyDocument(const Config& config, int type, std::int64_t now);

}  // namespace statsd
