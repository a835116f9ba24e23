// Where the statistics server is: the build's URL and port, or the whole URL (with its port) of
// the HKLM value "server_url" under the service's key, read when the HTTP client is built.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ZEL {

inline constexpr const char* kServerUrlValue = "server_url";

struct ServerSetting {
  std::string url;  // scheme and host (and a port), without a trailing "/"
  long port = 0;    // forced on every request; 0 keeps the URL's own port
};

// The build's URL and port.
ServerSetting defaultServerSetting();
// The registry value when it holds an http or https URL, else the build's setting; an unusable
// value is logged and ignored.
ServerSetting readServerSetting();
// The same without the log line: `ignored` receives an unusable value (empty when there is none).
ServerSetting resolveServerSetting(std::string& ignored);

// The HKLM value (REG_SZ, seconds since 1970 by the machine's clock) that records when a post last
// got a 2xx answer, for the operators' tools. The machine hive is root's alone, so a reader may
// trust it.
inline constexpr const char* kLastPostValue = "last_post";
bool saveLastPost(std::int64_t secondsSince1970);
std::optional<std::int64_t> readLastPost();

}  // namespace ZEL
