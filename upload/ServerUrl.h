// Where the statistics server is: the build's URL and port, or the whole URL (with its port) of
// the HKLM value "server_url" under the service's key, read when the HTTP client is built.
#pragma once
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

}  // namespace ZEL
