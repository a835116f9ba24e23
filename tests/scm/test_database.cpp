// The service database: entries as the registry holds them, and the Windows error codes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/scm/scm_internal.h"
#include "tests/scm/scm_fixture.h"

using namespace scmtest;

// Exercises the service database from two sides: the Windows service calls, which take UTF-16
// names, and the stored values, configuration reader and status records beneath them. The fixture
// opens one full-access manager handle once the base class has set up its root, and the cases
// built on it create their own services through that handle. Command line splitting and the status
// record are tested without a manager, the latter with a reader thread racing the writer.
class ServiceDatabase : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // A fatal failure in SetUp makes the framework skip the test body, so no case runs with a null
    // manager.
    ASSERT_NE(scm.h, nullptr) << GetLastError();
  }
  ScHandle scm;
};

TEST_F(ServiceDatabase, CreateWritesTheEntryAndDescriptionAsTheRegistryHoldsIt) {
  // The literal's own terminator follows the last written \0, which gives the double null that
  // ends a list of strings.
  static const char16_t deps[] = u"RPCSS\0Other\0";
  ScHandle svc(CreateServiceW(scm, u"DemoSvc", u"Demo display", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, u"\"/opt/demo/Demo Svc\"", nullptr, nullptr,
                              deps, nullptr, nullptr));
  ASSERT_NE(svc.h, nullptr) << GetLastError();
  // The line break and the non-ASCII characters must survive the way from UTF-16 to the UTF-8 text
  // compared below.
  std::u16string text = u"first line.\nsecond, 第二.";
  SERVICE_DESCRIPTIONW d{text.data()};
  ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d));

  // A value that is missing or not four bytes long yields 0xFFFF, which equals none of the
  // expected constants, so it shows up as a mismatch and not as a bad read.
  auto dword = [](const std::optional<std::string>& v) {
    DWORD x = 0xFFFF;
    if (v && v->size() == 4) std::memcpy(&x, v->data(), 4);
    return x;
  };
  EXPECT_EQ(dword(serviceValue("DemoSvc", "Type")), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(dword(serviceValue("DemoSvc", "Start")), SERVICE_AUTO_START);
  EXPECT_EQ(dword(serviceValue("DemoSvc", "ErrorControl")), SERVICE_ERROR_NORMAL);
  DWORD type = 0;
  // The length is given because a plain C string would stop at the first null: 5+1 for RPCSS, 5+1
  // for Other and 1 for the end of the list make 13.
  EXPECT_EQ(serviceValue("DemoSvc", "DependOnService", &type), std::string("RPCSS\0Other\0\0", 13));
  EXPECT_EQ(type, REG_MULTI_SZ);
  // Stored strings keep their terminator: 20 characters including both quotes, plus one null, make
  // 21.
  EXPECT_EQ(serviceValue("DemoSvc", "ImagePath"), std::string("\"/opt/demo/Demo Svc\"\0", 21));
  EXPECT_EQ(serviceValue("DemoSvc", "DisplayName"), std::string("Demo display\0", 13));
  // No account was passed at creation, so the entry must name LocalSystem.
  EXPECT_EQ(serviceValue("DemoSvc", "ObjectName"), std::string("LocalSystem\0", 12));

  auto cfg = ovl::scm::readServiceConfig("demosvc");  // names compare without regard to case
  ASSERT_TRUE(cfg);
  // The lookup used lower case, but the result carries the name as it was created.
  EXPECT_EQ(cfg->name, "DemoSvc");
  EXPECT_EQ(cfg->description, "first line.\nsecond, 第二.");
  EXPECT_EQ(cfg->dependencies, (std::vector<std::string>{"RPCSS", "Other"}));

  // An empty description removes it; a null one leaves it.
  SERVICE_DESCRIPTIONW keep{nullptr};
  ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &keep));
  EXPECT_TRUE(serviceValue("DemoSvc", "Description"));
  // data() of an empty string points at a terminator, so this passes a non-null pointer to zero
  // characters, which is what sets removal apart from the null case above.
  std::u16string empty;
  SERVICE_DESCRIPTIONW none{empty.data()};
  ASSERT_TRUE(ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &none));
  EXPECT_FALSE(serviceValue("DemoSvc", "Description"));
}

TEST_F(ServiceDatabase, OpenQueryDeleteAndTheErrorCodes) {
  ScHandle svc(createTestService(scm, "Demo"));
  ASSERT_NE(svc.h, nullptr) << GetLastError();
  // This handle carries the query right alone; the access-denied cases below depend on it.
  ScHandle queryOnly(OpenServiceW(scm, u"DEMO", SERVICE_QUERY_STATUS));
  ASSERT_NE(queryOnly.h, nullptr);
  EXPECT_EQ(stateOf(queryOnly), SERVICE_STOPPED);

  SERVICE_STATUS st{};
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD error;
  };
  std::vector<Case> cases = {
      {"create an existing name",
       [&] { return createTestService(scm, "demo") != nullptr; }, ERROR_SERVICE_EXISTS},
      {"create under another service's name as display name",
       [&] {
         // The service name Other is free; the clash comes from the display name, which equals the
         // existing service's name apart from case.
         return CreateServiceW(scm, u"Other", u"demo", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"C:\\x.exe", nullptr, nullptr, nullptr,
                               nullptr, nullptr) != nullptr;
       },
       ERROR_DUPLICATE_SERVICE_NAME},
      {"open a missing service", [&] { return OpenServiceW(scm, u"Missing", SERVICE_ALL_ACCESS) != nullptr; },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"open a name with a separator", [&] { return OpenServiceW(scm, u"a\\b", SERVICE_QUERY_STATUS) != nullptr; },
       ERROR_INVALID_NAME},
      {"create a name with a slash", [&] { return createTestService(scm, "../x") != nullptr; }, ERROR_INVALID_NAME},
      {"stop a stopped service", [&] { return ControlService(svc, SERVICE_CONTROL_STOP, &st); },
       ERROR_SERVICE_NOT_ACTIVE},
      {"stop without the stop right", [&] { return ControlService(queryOnly, SERVICE_CONTROL_STOP, &st); },
       ERROR_ACCESS_DENIED},
      {"delete without the delete right", [&] { return DeleteService(queryOnly); }, ERROR_ACCESS_DENIED},
      {"an unknown configuration level", [&] { return ChangeServiceConfig2W(svc, 99, &st); }, ERROR_INVALID_LEVEL},
      {"a remote machine", [&] { return OpenSCManagerW(u"far", nullptr, SC_MANAGER_CONNECT) != nullptr; },
       RPC_S_SERVER_UNAVAILABLE},
      {"a manager handle used as a service", [&] { return QueryServiceStatus(reinterpret_cast<SC_HANDLE>(scm.h), &st); },
       ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    // Clearing the code first keeps one left by an earlier case from passing as this case's
    // answer.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }

  // svc stays open across the deletion: the key goes at once, a second delete through the old
  // handle reports the mark, and opening by name no longer finds the service.
  ASSERT_TRUE(DeleteService(svc));
  EXPECT_FALSE(serviceKeyExists("Demo"));
  EXPECT_FALSE(DeleteService(svc));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_EQ(OpenServiceW(scm, u"Demo", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

  // A handle of its own, since it is closed twice by hand here and the fixture's must stay usable.
  SC_HANDLE loose = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_TRUE(CloseServiceHandle(loose));
  EXPECT_FALSE(CloseServiceHandle(loose));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ServiceDatabase, OtherUsersMayQueryButNotChangeOrControl) {
  ScHandle svc(createTestService(scm, "Demo"));
  ASSERT_NE(svc.h, nullptr);
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);  // the machine's state is readable by all, as on a real machine
  // Giving up root cannot be undone within a process, so a child does it. Assertions failing there
  // would not reach the parent's results, hence the exit statuses; _exit also skips the teardown
  // and buffers inherited from the parent.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // Each failed expectation gives its own exit status.
    if (OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) || GetLastError() != ERROR_ACCESS_DENIED) ::_exit(11);
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!m) ::_exit(12);
    if (OpenServiceW(m, u"Demo", SERVICE_STOP) || GetLastError() != ERROR_ACCESS_DENIED) ::_exit(13);
    if (OpenServiceW(m, u"Demo", DELETE) || GetLastError() != ERROR_ACCESS_DENIED) ::_exit(14);
    SC_HANDLE q = OpenServiceW(m, u"Demo", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (!q) ::_exit(15);
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(q, &st) || st.dwCurrentState != SERVICE_STOPPED) ::_exit(16);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The quotes are dropped and protect the spaces inside them, while runs of blanks and tabs outside
// separate: the second line, with two spaces before its last word, gives three parts and no empty
// one.
TEST(ServiceCommandLine, SplitsAQuotedProgramFromItsArguments) {
  struct Case {
    const char* line;
    std::vector<std::string> want;
  } cases[] = {
      {"\"/opt/my tools/OVLService\"", {"/opt/my tools/OVLService"}},
      {"\"/opt/a b/x\" one  two", {"/opt/a b/x", "one", "two"}},
      {"/usr/bin/x\t-y", {"/usr/bin/x", "-y"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ovl::scm::splitCommandLine(c.line), c.want) << c.line;
}

// Every write of the status record leaves a whole record under its name: a reader at any moment
// sees the last record or the one before, every field of it, and no temporary file stays behind.
class StatusRecord : public ovltest::RootTest {};

TEST_F(StatusRecord, EveryWriteLeavesAWholeRecord) {
  const std::string name = "RecordTest";
  const std::string path = ovl::scm::statusRecordPath(name);
  // Every varying field derives from i, so a record read back can be matched to its write: 7 gives
  // RUNNING, exit code 7 and pid 1007.
  auto write = [&](DWORD i) {
    ovl::scm::detail::StatusRecord rec;
    rec.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    rec.status.dwCurrentState = i % 2 ? SERVICE_RUNNING : SERVICE_STOP_PENDING;
    rec.status.dwWin32ExitCode = i;
    rec.pid = static_cast<pid_t>(1000 + i);
    return ovl::scm::detail::writeStatusRecord(name, rec);
  };
  ASSERT_EQ(write(0), ERROR_SUCCESS);
  // From here on a record is always there.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Reads the raw text, so that a partly written file would be seen as it is.
      const std::string text = ovltest::readFile(path);
      ++seen;
      // A key counts only at the start of a line: after a newline, or at position 0, the one place
      // rfind(key, 0) can match. An empty read therefore fails too, and the break counts a bad
      // read once.
      for (const char* key : {"type=", "state=", "accepted=", "exit=", "specific=", "checkpoint=", "waithint=", "pid=",
                              "started="})
        if (text.find(std::string("\n") + key) == std::string::npos && text.rfind(key, 0) != 0) {
          ++torn;
          break;
        }
    }
  });
  for (DWORD i = 1; i <= 300; ++i) {
    ASSERT_EQ(write(i), ERROR_SUCCESS);
    // This thread is the only writer, so reading back must give exactly the record just written.
    auto back = ovl::scm::detail::readStatusRecord(name);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->status.dwWin32ExitCode, i);
    EXPECT_EQ(back->pid, static_cast<pid_t>(1000 + i));
  }
  // The reader loops until this is set, so it has to come before the join.
  done = true;
  reader.join();
  // Without at least one read, zero torn records would prove nothing.
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "reads that found no whole record";
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}
