// Who owns each end of a loopback connection. The listener at a client's other end: this process's
// own, queued, accepted or closed, and one run by nobody, open or closed. A server side that has been
// closed is the kernel's alone (its tables print it as root's): its owner cannot be told.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/loopback.h"
#include "tests/harness/foreign_listener.h"
#include "tests/harness/loopback_client.h"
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

// The client's end of an accepted connection: the kernel asked for the one socket, and its text
// tables read whole, must tell the same.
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

TEST(LoopbackClientEnd, TellsWhoHoldsTheClientEndOfAnAcceptedConnection) {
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

// Both ends at once, and a client from another address of the loopback network.
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in address(const char* host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

TEST(Loopback, EachEndTellsTheOwnerOfTheOther) {
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in at = address("127.0.0.1", 0);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.fd, 8), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::uint16_t port = ntohs(at.sin_port);

  struct Case {
    const char* what;
    const char* from;  // the client's own address
    bool asNobody;
  };
  std::vector<Case> cases = {{"this process", "127.0.0.1", false}, {"another loopback address", "127.0.0.2", false}};
  if (::geteuid() == 0) cases.push_back({"another user", "127.0.0.1", true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sockaddr_in from = address(c.from, 0), to = address("127.0.0.1", port);
    Fd client;
    int done[2] = {-1, -1};
    pid_t child = -1;
    if (c.asNobody) {
      // The child connects and holds its end until the parent has looked.
      ASSERT_EQ(::pipe(done), 0);
      child = ::fork();
      if (child == 0) {
        ::close(done[1]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
        char b;
        [[maybe_unused]] auto n = ::read(done[0], &b, 1);
        ::_exit(0);
      }
      ::close(done[0]);
    } else {
      client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::bind(client.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
      ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    }
    Fd accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    ASSERT_GE(accepted.fd, 0);
    const auto owner = ovl::platform::loopbackClientOwner(accepted.fd);
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(*owner, c.asNobody ? 65534u : ::geteuid());
    if (client.fd >= 0) {
      const auto server = ovl::platform::loopbackPeerOwner(client.fd);
      ASSERT_TRUE(server.has_value());
      EXPECT_EQ(*server, ::geteuid());
    }
    if (child > 0) {
      ::close(done[1]);
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

}  // namespace
