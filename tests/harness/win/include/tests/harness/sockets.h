// The socket calls of the tests' own loopback servers, by the names both systems share (Winsock).
#pragma once
#include <winsock2.h>

#include <cstddef>

namespace ovltest {
inline void closeSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline void shutdownSocket(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_BOTH); }
// What one send took; <= 0 when the connection is gone.
inline long sendSome(int fd, const char* data, std::size_t n) {
  return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(n), 0);
}
}  // namespace ovltest
