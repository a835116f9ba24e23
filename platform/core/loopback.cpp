#include "platform/core/loopback.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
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

struct Row {
  uid_t uid;
  unsigned long inode;  // 0 once no process holds the socket (closed, or not yet accepted)
  unsigned state;       // the kernel's TCP state
};

// The states in which a server's side still belongs to its listener's owner. Once that side is
// closed the socket is orphaned and the kernel names uid 0 for it, as for root's, whoever owned it.
constexpr unsigned kEstablished = 1, kSynReceived = 3;

// The next field of line from at, separated by spaces; empty at the end.
std::string_view field(std::string_view line, std::size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ' && line[at] != '\n') ++at;
  return line.substr(start, at - start);
}

// The row of the table whose local and remote addresses are these. The tables are read on every
// accept, so a row is looked at no further than its addresses unless they match.
std::optional<Row> findRow(const char* table, const std::string& local, const std::string& remote) {
  FILE* in = std::fopen(table, "re");
  if (!in) return std::nullopt;
  std::optional<Row> found;
  char* buf = nullptr;
  std::size_t cap = 0;
  bool heading = true;
  for (ssize_t n; !found && (n = ::getline(&buf, &cap, in)) > 0;) {
    if (heading) {
      heading = false;
      continue;
    }
    const std::string_view line(buf, static_cast<std::size_t>(n));
    std::size_t at = 0;
    field(line, at);  // the slot
    if (field(line, at) != local || field(line, at) != remote) continue;
    // state, queues, timer, retransmits, then the uid, the timeout and the inode.
    std::string_view f[7];
    for (auto& v : f) v = field(line, at);
    if (f[6].empty()) continue;
    found = Row{static_cast<uid_t>(std::strtoul(std::string(f[4]).c_str(), nullptr, 10)),
                std::strtoul(std::string(f[6]).c_str(), nullptr, 10),
                static_cast<unsigned>(std::strtoul(std::string(f[0]).c_str(), nullptr, 16))};
  }
  std::free(buf);
  std::fclose(in);
  return found;
}

// What the kernel's socket diagnostics say of the TCP socket with these ends: its row, none
// (there is no such socket), or that it cannot be asked (no netlink here, or no diagnostics).
enum class Asked { Found, None, Unavailable };

Asked askKernel(int family, const std::uint32_t (&local)[4], std::uint16_t localPort,
                const std::uint32_t (&remote)[4], std::uint16_t remotePort, Row& row) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return Asked::Unavailable;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.header.nlmsg_flags = NLM_F_REQUEST;
  req.request.sdiag_family = static_cast<std::uint8_t>(family);
  req.request.sdiag_protocol = IPPROTO_TCP;
  req.request.idiag_states = ~0u;
  req.request.id.idiag_sport = htons(localPort);
  req.request.id.idiag_dport = htons(remotePort);
  std::memcpy(req.request.id.idiag_src, local, sizeof local);
  std::memcpy(req.request.id.idiag_dst, remote, sizeof remote);
  req.request.id.idiag_cookie[0] = req.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Asked result = Asked::Unavailable;
  if (::sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof req)) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (n >= static_cast<ssize_t>(sizeof *h) && NLMSG_OK(h, static_cast<unsigned>(n))) {
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        row = Row{static_cast<uid_t>(msg->idiag_uid), msg->idiag_inode, msg->idiag_state};
        result = Asked::Found;
      } else if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        result = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT ? Asked::None : Asked::Unavailable;
      }
    }
  }
  ::close(nl);
  return result;
}

// Whether the kernel's diagnostics answer here: asked once, for a socket that surely exists.
// Without them "no such socket" and "not supported" read the same, so they are not trusted then.
enum class Diag { Unknown, Works, Absent };
std::atomic<Diag> g_diag{Diag::Unknown};

// The row of the socket with these IPv4 ends, as an IPv4 socket or as a dual-stack IPv6 one (the
// addresses then appear mapped, ::ffff:a.b.c.d). The kernel is asked for that one socket; the
// tables it prints, all of them, are read only where it cannot be asked: with thousands of
// connections they take milliseconds to read, and this runs on every accept.
std::optional<Row> findSocket(std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
                              std::uint16_t remotePort, bool tablesOnly = false) {
  const std::uint32_t mapped = htonl(0xFFFF);
  if (!tablesOnly && g_diag.load() == Diag::Works) {
    Row row{};
    const std::uint32_t l4[4] = {localAddr}, r4[4] = {remoteAddr};
    const std::uint32_t l6[4] = {0, 0, mapped, localAddr}, r6[4] = {0, 0, mapped, remoteAddr};
    if (askKernel(AF_INET, l4, localPort, r4, remotePort, row) == Asked::Found ||
        askKernel(AF_INET6, l6, localPort, r6, remotePort, row) == Asked::Found)
      return row;
    return std::nullopt;
  }
  if (auto row = findRow("/proc/net/tcp", tableAddress({localAddr}, localPort), tableAddress({remoteAddr}, remotePort)))
    return row;
  return findRow("/proc/net/tcp6", tableAddress({0, 0, mapped, localAddr}, localPort),
                 tableAddress({0, 0, mapped, remoteAddr}, remotePort));
}

// This end and the other end of the connected IPv4 socket fd.
bool ends(int fd, sockaddr_in& mine, sockaddr_in& peer) {
  sockaddr_storage m{}, p{};
  socklen_t mLen = sizeof m, pLen = sizeof p;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&m), &mLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&p), &pLen) != 0)
    return false;
  if (m.ss_family != AF_INET || p.ss_family != AF_INET) return false;
  mine = reinterpret_cast<const sockaddr_in&>(m);
  peer = reinterpret_cast<const sockaddr_in&>(p);
  return true;
}

bool isLoopback(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

// The other end's row of the connection fd, whose ends are mine and peer.
std::optional<Row> otherEnd(const sockaddr_in& mine, const sockaddr_in& peer, bool tablesOnly = false) {
  if (g_diag.load() == Diag::Unknown) {
    // This end exists as long as fd is open: if the kernel does not find it, it cannot be asked.
    Row row{};
    const std::uint32_t l[4] = {mine.sin_addr.s_addr}, r[4] = {peer.sin_addr.s_addr};
    g_diag = askKernel(AF_INET, l, ntohs(mine.sin_port), r, ntohs(peer.sin_port), row) == Asked::Found ? Diag::Works
                                                                                                       : Diag::Absent;
  }
  return findSocket(peer.sin_addr.s_addr, ntohs(peer.sin_port), mine.sin_addr.s_addr, ntohs(mine.sin_port),
                    tablesOnly);
}

}  // namespace

std::optional<uid_t> loopbackPeerOwner(int fd) {
  sockaddr_in mine{}, peer{};
  if (!ends(fd, mine, peer) || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return std::nullopt;
  // The server's side of this connection exists from the handshake on, accepted or not, and
  // belongs to whoever owns the listener.
  auto row = otherEnd(mine, peer);
  if (!row || (row->state != kEstablished && row->state != kSynReceived)) return std::nullopt;
  return row->uid;
}

bool loopbackOwnerTrusted(const std::optional<uid_t>& owner) { return owner && (*owner == 0 || *owner == ::geteuid()); }

bool loopbackPeerTrusted(int fd) { return loopbackOwnerTrusted(loopbackPeerOwner(fd)); }

namespace detail {
std::optional<uid_t> clientOwner(int fd, bool tablesOnly) {
  sockaddr_in mine{}, peer{};
  if (!ends(fd, mine, peer) || !isLoopback(mine) || !isLoopback(peer)) return std::nullopt;
  auto row = otherEnd(mine, peer, tablesOnly);
  // A closed client's row is the kernel's own and names root: it says nothing of the client.
  if (!row || row->inode == 0) return std::nullopt;
  return row->uid;
}
}  // namespace detail

std::optional<uid_t> loopbackClientOwner(int fd) { return detail::clientOwner(fd, false); }

}  // namespace ovl::platform
