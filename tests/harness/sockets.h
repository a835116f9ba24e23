// The socket calls of the tests' own loopback servers, by the names both systems share.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace ovltest {
inline void closeSocket(int fd) { ::close(fd); }
inline void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }
// What one send took; <= 0 when the connection is gone.
inline long sendSome(int fd, const char* data, std::size_t n) { return ::send(fd, data, n, MSG_NOSIGNAL); }
}  // namespace ovltest
