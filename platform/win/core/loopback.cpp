// Who is on the other end of a loopback TCP connection, on Windows: the process that holds the other
// end, from the system's TCP table, and the user of that process's token.
#include "platform/core/loopback.h"

#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/win/core/owner.h"

namespace ovl::platform {

namespace {

bool ends(int fd, sockaddr_in& mine, sockaddr_in& peer) {
  int len = sizeof mine;
  if (getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&mine), &len) != 0 || mine.sin_family != AF_INET)
    return false;
  len = sizeof peer;
  return getpeername(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
         peer.sin_family == AF_INET;
}

bool isLoopback(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

// The process holding the connection whose local end is `local` and remote end `remote`.
std::optional<DWORD> owningProcess(const sockaddr_in& local, const sockaddr_in& remote) {
  std::vector<BYTE> buf(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& r = table->table[i];
      if (r.dwLocalAddr == local.sin_addr.s_addr && static_cast<u_short>(r.dwLocalPort) == local.sin_port &&
          r.dwRemoteAddr == remote.sin_addr.s_addr && static_cast<u_short>(r.dwRemotePort) == remote.sin_port &&
          (r.dwState == MIB_TCP_STATE_ESTAB || r.dwState == MIB_TCP_STATE_SYN_RCVD))
        return r.dwOwningPid;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The SID of the process holding the other end of fd.
std::optional<win::Sid> otherEndUser(int fd) {
  sockaddr_in mine{}, peer{};
  if (!ends(fd, mine, peer) || !isLoopback(peer)) return std::nullopt;
  const auto pid = owningProcess(peer, mine);
  if (!pid || *pid == 0) return std::nullopt;
  return win::processUserSid(*pid);
}

}  // namespace

std::optional<uid_t> loopbackPeerOwner(int fd) {
  const auto sid = otherEndUser(fd);
  if (!sid) return std::nullopt;
  return win::userIdOf(*sid);
}

bool loopbackOwnerTrusted(const std::optional<uid_t>& owner) {
  return owner && (*owner == 0 || *owner == win::userIdOf(win::callerSid()));
}

bool loopbackPeerTrusted(int fd) {
  const auto sid = otherEndUser(fd);
  return sid && win::trustedSid(*sid);
}

namespace detail {
std::optional<uid_t> clientOwner(int fd, bool) { return loopbackPeerOwner(fd); }
}  // namespace detail

std::optional<uid_t> loopbackClientOwner(int fd) { return detail::clientOwner(fd, false); }

}  // namespace ovl::platform
