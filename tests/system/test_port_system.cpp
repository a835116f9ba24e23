// ovlctl port against the real service and against what may be left at its port: the published
// port of the running service; none published; a published value that outlived the service, with
// nothing there, or with another user's program (nobody's) listening there.
#include <sys/stat.h>

#include <string>

#include "platform/registry/registry.h"
#include "sysinfo/Regkey.h"
#include "tests/harness/foreign_listener.h"
#include "tests/system/service_fixture.h"

namespace {

class PortSystem : public ovltest::ServiceStatsdTest {
 protected:
  // The value the service publishes, as one it left behind would be.
  void publish(int port) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kZelKeyPath, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const DWORD value = static_cast<DWORD>(port);
    ASSERT_EQ(RegSetValueExA(key, "port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

}  // namespace

TEST_F(PortSystem, PrintsThePortOfTheRunningServiceAlone) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_TRUE(ovltest::waitFor([&] { return !loopbackPort().empty(); }, std::chrono::seconds(20))) << log();
  auto r = ctl({"port"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, loopbackPort() + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(PortSystem, NoPortOrNothingListeningThereIsStatus1) {
  auto none = ctl({"port"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("ovlctl port: no port published (HKLM\\SOFTWARE\\Hollicore\\ZEL\\3.0 \"port\")"),
            std::string::npos)
      << none.err;

  const int port = ovltest::freePort();
  ASSERT_NO_FATAL_FAILURE(publish(port));
  auto stale = ctl({"port"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_NE(stale.err.find("nothing listens on the published port 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << stale.err;
}

// Anyone may listen on a free port of the series once the service is gone: a listener that is not
// root's is refused, as the service runs as root.
TEST_F(PortSystem, AListenerOfAnotherUserIsRefused) {
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);  // nobody reaches its folder
  const int port = ovltest::freePort();
  ovltest::ForeignListener squatter(root() + "/squatter", port, "");
  ASSERT_TRUE(squatter.listening()) << squatter.err();
  ASSERT_NO_FATAL_FAILURE(publish(port));
  auto r = ctl({"port"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "") << "a port that is not the service's is never printed";
  EXPECT_NE(r.err.find("ovlctl port: the listener on 127.0.0.1:" + std::to_string(port) +
                       " belongs to user 65534, not root: it is not the service"),
            std::string::npos)
      << r.err;
}
