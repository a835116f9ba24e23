// Who is on the other end of a TCP connection over the loopback address.
#pragma once
#include <sys/types.h>

#include <optional>

namespace ovl::platform {

// The user id owning the server side of the connected TCP socket fd, whose peer is on 127.0.0.1
// (read from the kernel's socket tables); nullopt when it cannot be told.
std::optional<uid_t> loopbackPeerOwner(int fd);

// Whether that owner is root or the calling process's effective user: a server that anyone else
// runs may not receive what this process sends.
bool loopbackPeerTrusted(int fd);

// The user id owning the client side of fd, a connection accepted by a listener on 127.0.0.1 from
// any address of 127.0.0.0/8; nullopt when it cannot be told (the client is gone, or not local).
std::optional<uid_t> loopbackClientOwner(int acceptedFd);

}  // namespace ovl::platform
