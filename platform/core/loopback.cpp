#include "platform/core/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ovl::platform {

namespace {

// An address as the kernel's tables print it: each 32-bit word of the address as it lies in
// memory, in hexadecimal, then the port in host order.
std::string tableAddress(const std::vector<std::uint32_t>& words, std::uint16_t port) {
  std::string out;
  char buf[16];
  for (std::uint32_t w : words) {
    std::snprintf(buf, sizeof buf, "%08X", w);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":%04X", port);
  return out + buf;
}

// The uid of the table row whose local and remote addresses are these.
std::optional<uid_t> findOwner(const char* table, const std::string& local, const std::string& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, loc, rem, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(row >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (loc == local && rem == remote) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// The owner of the socket on the far end of fd: the kernel's row whose local address is fd's peer
// and whose remote address is fd's own, as an IPv4 socket or as a dual-stack IPv6 one (the
// addresses then appear mapped, ::ffff:a.b.c.d). The row exists from the handshake on.
std::optional<uid_t> farEndOwner(int fd, bool peerIsServer) {
  sockaddr_storage mine{}, peer{};
  socklen_t mineLen = sizeof mine, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    return std::nullopt;
  if (mine.ss_family != AF_INET || peer.ss_family != AF_INET) return std::nullopt;
  const auto& m = reinterpret_cast<const sockaddr_in&>(mine);
  const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
  // A server is reached at 127.0.0.1; a client may come from any address of the loopback network.
  const std::uint32_t peerHost = ntohl(p.sin_addr.s_addr);
  if (peerIsServer ? peerHost != INADDR_LOOPBACK : (peerHost >> 24) != 127) return std::nullopt;
  const std::uint16_t myPort = ntohs(m.sin_port), peerPort = ntohs(p.sin_port);
  const std::uint32_t far = p.sin_addr.s_addr, near = m.sin_addr.s_addr;
  if (auto uid = findOwner("/proc/net/tcp", tableAddress({far}, peerPort), tableAddress({near}, myPort))) return uid;
  const std::uint32_t mapped = htonl(0xFFFF);
  return findOwner("/proc/net/tcp6", tableAddress({0, 0, mapped, far}, peerPort),
                   tableAddress({0, 0, mapped, near}, myPort));
}

}  // namespace

// The server's side of this connection belongs to whoever owns the listener, accepted or not.
std::optional<uid_t> loopbackPeerOwner(int fd) { return farEndOwner(fd, true); }

std::optional<uid_t> loopbackClientOwner(int acceptedFd) { return farEndOwner(acceptedFd, false); }

bool loopbackPeerTrusted(int fd) {
  auto uid = loopbackPeerOwner(fd);
  return uid && (*uid == 0 || *uid == ::geteuid());
}

}  // namespace ovl::platform
