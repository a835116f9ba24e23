// Who is on the other end of a TCP connection to the loopback address.
#pragma once
#include <sys/types.h>

#include <optional>

namespace ovl::platform {

// The user id owning the other end of the connected TCP socket fd, whose peer is on 127.0.0.1
// (read from the kernel's socket tables): for a client's socket the server side, for a socket a
// listener accepted the client's; nullopt when it cannot be told.
std::optional<uid_t> loopbackPeerOwner(int fd);

// Whether that owner is root or the calling process's effective user: a server that anyone else
// runs may not receive what this process sends.
bool loopbackPeerTrusted(int fd);

}  // namespace ovl::platform
