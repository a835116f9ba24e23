#include "platform/core/sockets.h"

#include <algorithm>
#include <string>

#include "platform/core/windef.h"

namespace ovl::platform {

// Windows counts no socket against a descriptor limit.
std::optional<std::size_t> openFileLimit() { return std::nullopt; }

long sendNow(int fd, const char* data, std::size_t n, std::string& error) {
  const auto s = static_cast<SOCKET>(fd);
  // Asio's overlapped calls do not care whether the socket blocks; this call must not.
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
  const int sent = ::send(s, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
  if (sent > 0) return sent;
  const int code = sent == 0 ? WSAECONNRESET : WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return 0;
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text, nullptr);
  error = text;
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r' || error.back() == '.')) error.pop_back();
  return -1;
}

bool waitWritable(int fd, int ms) {
  WSAPOLLFD p{static_cast<SOCKET>(fd), POLLWRNORM, 0};
  return WSAPoll(&p, 1, ms) > 0;
}

bool holdPortAlone(int fd, std::string& why) {
  // SO_REUSEADDR on Windows would let any other socket bind the port beside this one.
  BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) == 0)
    return true;
  why = "SO_EXCLUSIVEADDRUSE: error " + std::to_string(WSAGetLastError());
  return false;
}

}  // namespace ovl::platform
