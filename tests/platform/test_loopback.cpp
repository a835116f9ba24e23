// The owners of the two ends of a loopback connection, as the kernel's socket table tells them: the
// client's, seen from the accepted socket (whatever 127.x address it comes from), and the
// listener's, seen from the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/core/loopback.h"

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
