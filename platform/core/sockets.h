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

// Before a listening socket fd is bound: while it holds its port, no other socket may bind that port
// (on Windows SO_EXCLUSIVEADDRUSE; on Linux another user cannot anyway, and SO_REUSEADDR only lets a
// restarted server take its port again at once). False with why when the option cannot be set.
bool holdPortAlone(int fd, std::string& why);

}  // namespace ovl::platform
