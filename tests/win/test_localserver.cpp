// The Windows side of finding a running plain local server: a process of the program that the
// class's LocalServer32 names (the caller's own registration or the machine's), told by its whole
// path, never the service's process. The "server" is a copy of this test program that runs the
// disabled case below until it is ended.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "platform/com/localserver.h"
#include "platform/core/knownfolders.h"
#include "tests/harness/ovltest.h"

namespace {

// A class of this test's own, so that no registration of the product's is touched.
const CLSID kClass = {0x6d1c0a52, 0x3b8e, 0x4f21, {0x9a, 0x47, 0x1e, 0x52, 0xc3, 0x0b, 0x7d, 0x91}};
const char* kServerKey = "Software\\Classes\\CLSID\\{6D1C0A52-3B8E-4F21-9A47-1E52C30B7D91}";

void registerServer(HKEY root, const std::string& command) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, (std::string(kServerKey) + "\\LocalServer32").c_str(), 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                 static_cast<DWORD>(command.size() + 1));
  RegCloseKey(key);
}

class LocalServerLookup : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    unregister();
  }
  void TearDown() override {
    unregister();
    RootTest::TearDown();
  }
  static void unregister() {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) RegDeleteTreeA(root, kServerKey);
  }
  // A copy of this program at path, running the case that waits.
  std::unique_ptr<ovltest::Process> startCopy(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(ovl::platform::moduleFileName(), path);
    const std::vector<std::string> args = {"--gtest_also_run_disabled_tests",
                                           "--gtest_filter=LocalServerChild.DISABLED_Waits"};
    auto p = std::make_unique<ovltest::Process>(path, args);
    EXPECT_TRUE(p->running());
    return p;
  }
  static int pidOf(const ovltest::Process& p) {
    return static_cast<int>(GetProcessId(reinterpret_cast<HANDLE>(static_cast<intptr_t>(p.pid()))));
  }
};

TEST(LocalServerChild, DISABLED_Waits) { std::this_thread::sleep_for(std::chrono::seconds(60)); }

TEST_F(LocalServerLookup, FindsTheRegisteredProgramByItsWholePathAndNeverTheService) {
  const std::string folder = root() + "/servers";
  const std::string program = folder + "/Local Server.exe";
  // The same name in another folder is another program.
  const std::string other = folder + "/elsewhere/Local Server.exe";
  EXPECT_FALSE(ovl::com::runningLocalServer(kClass, 0)) << "nothing is registered yet";

  struct Case {
    const char* what;
    HKEY root;
    std::string command;
  };
  // LocalServer32 quoted with switches, as registration writes it, and bare.
  const Case cases[] = {
      {"the caller's own registration, quoted", HKEY_CURRENT_USER, "\"" + program + "\" -Embedding"},
      {"the machine's registration, bare", HKEY_LOCAL_MACHINE, program + " /Automation"},
  };
  auto decoy = startCopy(other);
  const long long before = static_cast<long long>(std::time(nullptr));
  auto server = startCopy(program);
  const int pid = pidOf(*server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unregister();
    registerServer(c.root, c.command);
    const auto found = ovl::com::runningLocalServer(kClass, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, pid);
    EXPECT_GE(found->since, before - 2);
    EXPECT_LE(found->since, static_cast<long long>(std::time(nullptr)) + 2);
    // The service serves the class too: its own process is not a plain local server.
    EXPECT_FALSE(ovl::com::runningLocalServer(kClass, pid));
  }
  server->stop();
  EXPECT_FALSE(ovl::com::runningLocalServer(kClass, 0)) << "the server has ended; the decoy is not it";
  decoy->stop();
}

}  // namespace
