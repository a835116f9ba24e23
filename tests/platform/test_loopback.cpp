// Who owns the listener at the other end of a loopback connection: this process's own listener,
// queued, accepted or closed, and one run by nobody, open or closed. A server side that has been
// closed is the kernel's alone (its tables print it as root's): its owner cannot be told.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/core/loopback.h"
#include "tests/harness/foreign_listener.h"
#include "tests/harness/ovltest.h"

namespace {

using After = ovltest::ForeignListener::After;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads until n bytes arrived or, with n 0, until the end of the stream; 10 s at most.
std::string readFrom(int fd, std::size_t n) {
  std::string got;
  char buf[256];
  for (int rounds = 0; rounds < 100 && (n == 0 || got.size() < n); ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return got + (r == 0 ? "<end>" : "<error>");
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

struct OwnCase {
  const char* what;
  bool accept;
  bool closeAccepted;
  bool known;
};

class LoopbackOwner : public ovltest::RootTest {};

}  // namespace

TEST_F(LoopbackOwner, OwnListenerQueuedAcceptedAndClosed) {
  for (const OwnCase& c : {OwnCase{"queued", false, false, true}, OwnCase{"accepted", true, false, true},
                           OwnCase{"closed", true, true, false}}) {
    SCOPED_TRACE(c.what);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int fd = connectTo(ntohs(a.sin_port));
    int server = c.accept ? ::accept(listener, nullptr, nullptr) : -1;
    if (c.closeAccepted) {
      ::close(server);
      server = -1;
      ASSERT_EQ(readFrom(fd, 0), "<end>");
    }
    const auto owner = ovl::platform::loopbackPeerOwner(fd);
    if (c.known)
      EXPECT_EQ(owner, std::optional<uid_t>(::geteuid()));
    else
      EXPECT_EQ(owner, std::nullopt);
    EXPECT_EQ(ovl::platform::loopbackPeerTrusted(fd), c.known);
    ::close(fd);
    if (server >= 0) ::close(server);
    ::close(listener);
  }
}

TEST_F(LoopbackOwner, NobodysListenerIsNotTrustedOpenOrClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as nobody";
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  int i = 0;
  for (After after : {After::kKeepOpen, After::kClose}) {
    const bool open = after == After::kKeepOpen;
    SCOPED_TRACE(open ? "open" : "closed");
    const int port = ovltest::freePort();
    ovltest::ForeignListener listener(root() + "/listener" + std::to_string(++i), port, "hello", after);
    ASSERT_TRUE(listener.listening()) << listener.err();
    int fd = connectTo(port);
    // Read once the listener has answered: accepted, and closed in the second case.
    ASSERT_EQ(readFrom(fd, open ? 5 : 0), open ? "hello" : "hello<end>");
    const auto owner = ovl::platform::loopbackPeerOwner(fd);
    if (open)
      EXPECT_EQ(owner, std::optional<uid_t>(65534));
    else
      EXPECT_EQ(owner, std::nullopt);
    EXPECT_FALSE(ovl::platform::loopbackPeerTrusted(fd));
    ::close(fd);
  }
}
