// Who holds each end of a loopback connection: the kernel asked for the one socket, and its text
// tables read whole, must tell the same.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "platform/core/loopback.h"
#include "tests/harness/loopback_client.h"

namespace {

using ovl::platform::loopbackClientOwner;
using ovl::platform::loopbackPeerOwner;

// Waits until fd has the end of its stream to read (the other end has closed).
bool endOfStream(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_PEEK) == 0;
}

TEST(LoopbackOwner, TellsWhoHoldsTheClientEndOfAnAcceptedConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  struct Case {
    const char* name;
    unsigned uid;
    bool closedFirst;
    std::optional<uid_t> owner;
  } cases[] = {
      {"root's client", 0, false, 0},
      {"nobody's client", 65534, false, 65534},
      // Closed, the client's row is the kernel's and names root: no owner is told.
      {"root's client, closed", 0, true, std::nullopt},
      {"nobody's client, closed", 65534, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ovltest::LoopbackClient> mine;
    std::unique_ptr<ovltest::ConnectionsAs> theirs;
    if (c.uid == 0) {
      mine = std::make_unique<ovltest::LoopbackClient>(port);
      ASSERT_TRUE(mine->connected());
    } else {
      theirs = std::make_unique<ovltest::ConnectionsAs>(c.uid, port, 1);
      ASSERT_EQ(theirs->waitConnected(), 1);
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.closedFirst) {
      mine.reset();
      theirs.reset();
      ASSERT_TRUE(endOfStream(fd));
    }
    EXPECT_EQ(loopbackClientOwner(fd), c.owner);
    EXPECT_EQ(ovl::platform::detail::clientOwner(fd, true), c.owner) << "from the tables";
    // The other way round: the client is told who holds the server's end.
    if (mine) {
      EXPECT_EQ(loopbackPeerOwner(mine->fd()), std::optional<uid_t>(0));
    }
    ::close(fd);
  }
  ::close(listener);
}

}  // namespace
