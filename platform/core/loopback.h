// Who is on the other end of a TCP connection over the loopback address.
#pragma once
#include "platform/core/userid.h"

#include <optional>

namespace ovl::platform {

// The user id owning the server side of the connected TCP socket fd, whose peer is on 127.0.0.1
// (read from the kernel's socket tables); nullopt when it cannot be told, which includes a server
// side already closed.
std::optional<uid_t> loopbackPeerOwner(int fd);

// Whether that owner is root or the calling process's effective user: a server that anyone else
// runs may not receive what this process sends.
bool loopbackPeerTrusted(int fd);
// The same rule for an owner already looked up; an unknown one is not trusted.
bool loopbackOwnerTrusted(const std::optional<uid_t>& owner);

// The user id owning the client side of fd, a connection accepted by a listener on a loopback
// address; nullopt when it cannot be told, and when the client has already closed its socket (the
// kernel then keeps the connection's row without its owner).
std::optional<uid_t> loopbackClientOwner(int fd);

namespace detail {
// The same, read from the text tables even where the kernel could be asked for the one socket; for
// the tests, which hold the two ways to each other.
std::optional<uid_t> clientOwner(int fd, bool tablesOnly);
}  // namespace detail

}  // namespace ovl::platform
