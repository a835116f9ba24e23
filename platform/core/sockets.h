// The few socket calls the upper layers make on a descriptor of their own beside Asio.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace ovl::platform {

// The process's bound on open descriptors, which sockets count against; nullopt when there is none.
std::optional<std::size_t> openFileLimit();

// Sends what the connected socket fd takes now without waiting: the bytes taken (> 0), 0 when it
// takes none at the moment, -1 when the connection failed (error then says why).
long sendNow(int fd, const char* data, std::size_t n, std::string& error);
// Waits until fd would take bytes, or ms pass; true when it would.
bool waitWritable(int fd, int ms);

}  // namespace ovl::platform
