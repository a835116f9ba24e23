// The dispatcher with a real service process: states in order, stop through the control handler,
// the exit code on record, and StartServiceW.
#include <signal.h>

#include <chrono>
#include <fstream>

#include "tests/scm/scm_fixture.h"

using namespace scmtest;
using namespace std::chrono_literals;

// Runs the real test service program and follows it from the manager's side. Each case starts with
// an entry named Demo whose image is that program. A test either launches the program itself,
// which gives it the pid, output and exit code, or lets StartServiceW do so and reads the output
// file. The service changes state in its own time, so tests poll with waitState before they act,
// and the journal shows the order of states afterwards.
class Dispatcher : public ovltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm.h, nullptr);
    svc.h = createTestService(scm, "Demo");
    ASSERT_NE(svc.h, nullptr);
  }
  void TearDown() override {
    // A service started detached is nobody's child: make sure it is gone.
    SERVICE_STATUS st{};
    // A service that is not running refuses the control, so the wait follows only a stop that was
    // accepted.
    if (svc.h && ControlService(svc, SERVICE_CONTROL_STOP, &st))
      ovltest::waitFor([&] { return stateOf(svc) == SERVICE_STOPPED; });
    RootTest::TearDown();
  }
  bool waitState(DWORD state) {
    return ovltest::waitFor([&] { return stateOf(svc) == state; });
  }
  ScHandle scm, svc;
};

TEST_F(Dispatcher, AStopRequestRunsTheHandlerAndTheStatesComeInOrder) {
  // The same stop, asked for three ways: the control manager, and the two signals it stands for.
  struct Case {
    const char* how;
    int exitCode;
  } cases[] = {{"ControlService", 0}, {"SIGTERM", 42}, {"SIGINT", 7}};
  // The exit codes 0, 42 and 7 differ, so a status left on record by an earlier round cannot pass
  // for the present one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Launched directly, the program ties itself to the Demo entry through its first argument.
    ovltest::Process p(ovltest::bin("scm_test_service"), {"Demo", "--exit", std::to_string(c.exitCode)});
    ASSERT_TRUE(waitState(SERVICE_RUNNING)) << p.out() << p.err();
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    if (std::string(c.how) == "ControlService") {
      ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    } else {
      p.signal(std::string(c.how) == "SIGTERM" ? SIGTERM : SIGINT);
    }
    // The program hands the same code to its STOPPED report and to its return from main, so both
    // must agree. Waiting for its end first means that the output and the final status are
    // complete when they are checked.
    EXPECT_EQ(p.wait(), c.exitCode);
    EXPECT_NE(p.out().find("control 1\n"), std::string::npos) << p.out();
    ASSERT_TRUE(QueryServiceStatus(svc, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(c.exitCode));
    // Selecting by pid keeps the states of earlier rounds out of the comparison.
    EXPECT_EQ(journalStates("Demo", p.pid()),
              (std::vector<std::string>{"START_PENDING", "RUNNING", "STOP_PENDING", "STOPPED"}));
    EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  }
}

TEST_F(Dispatcher, AStopDuringStartIsRefusedByTheManagerButASignalWaitsForRunning) {
  // The delay holds the service in START_PENDING for 1.5 seconds, long enough for polling to see
  // it and for the stop to arrive. The program already lists stop among its accepted controls by
  // then, so the refusal comes from the pending state.
  ovltest::Process p(ovltest::bin("scm_test_service"), {"Demo", "--start-delay-ms", "1500"});
  ASSERT_TRUE(waitState(SERVICE_START_PENDING));
  SERVICE_STATUS st{};
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  // The signal of a system shutdown is not lost: it becomes a stop once the service accepts one.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  // The program prints "running" just before it reports RUNNING. The control on the very next line
  // shows that the signal was held until then and that the refused stop never reached the handler.
  EXPECT_NE(p.out().find("running\ncontrol 1\n"), std::string::npos) << p.out();
}

TEST_F(Dispatcher, AProcessThatDiedReadsAsStoppedAndASecondDispatcherIsRefused) {
  ovltest::Process p(ovltest::bin("scm_test_service"), {"Demo"});
  ASSERT_TRUE(waitState(SERVICE_RUNNING));
  // The program prints the dispatcher's last error and exits with 3. The first process keeps
  // running and holds the service.
  auto second = ovltest::run(ovltest::bin("scm_test_service"), {"Demo"});
  EXPECT_EQ(second.status, 3);
  EXPECT_NE(second.out.find("dispatcher error 1056"), std::string::npos) << second.out;

  // SIGKILL cannot be caught, so the program never reports STOPPED. The state and error read below
  // must come from the manager finding the process gone.
  p.signal(SIGKILL);
  p.wait();
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(svc, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_FALSE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(Dispatcher, AProgramThatIsNoServiceOfThisMachineCannotConnect) {
  // SetUp creates only Demo, so there is no entry for this name.
  auto r = ovltest::run(ovltest::bin("scm_test_service"), {"Unknown"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("dispatcher error 1063"), std::string::npos) << r.out;
}

TEST_F(Dispatcher, StartServiceRunsTheImageDetachedAndStopEndsIt) {
  // No start arguments are needed: the image stored by createTestService already carries the
  // service name.
  ASSERT_TRUE(StartServiceW(svc, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(waitState(SERVICE_RUNNING));
  EXPECT_FALSE(StartServiceW(svc, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(waitState(SERVICE_STOPPED));
  EXPECT_TRUE(ovltest::waitFor([] { return ovltest::readFile(ovl::scm::outputPath("Demo")).find("control 1") !=
                                           std::string::npos; }));
}

TEST_F(Dispatcher, StartServiceReportsAnImageThatIsMissingOrIsNoService) {
  struct Case {
    const char* name;
    std::string image;
    DWORD error;
  } cases[] = {
      {"Missing", "\"" + root() + "/no-such-program\"", ERROR_FILE_NOT_FOUND},
      {"NotAService", "/bin/true", ERROR_PROCESS_ABORTED},
      {"Relative", "bin/true", ERROR_BAD_PATHNAME},
  };
  // All three entries can be created; the image is judged only at the start. /bin/true does run,
  // but it exits without connecting to the dispatcher and so counts as an aborted process.
  for (const auto& c : cases) {
    ScHandle s(CreateServiceW(scm, w(c.name).c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, w(c.image).c_str(), nullptr, nullptr,
                              nullptr, nullptr, nullptr));
    ASSERT_NE(s.h, nullptr) << c.name;
    EXPECT_FALSE(StartServiceW(s, 0, nullptr)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

TEST_F(Dispatcher, ADeletedServiceKeepsItsNameWhileItsProcessRuns) {
  ovltest::Process p(ovltest::bin("scm_test_service"), {"Demo"});
  ASSERT_TRUE(waitState(SERVICE_RUNNING));
  ASSERT_TRUE(DeleteService(svc));
  // The running process still holds the name, so the refusal speaks of a pending deletion and not
  // of an existing service.
  EXPECT_EQ(createTestService(scm, "Demo"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  // The end of the process frees the name, even though svc still holds a handle to the deleted
  // service.
  ScHandle again(createTestService(scm, "Demo"));
  EXPECT_NE(again.h, nullptr) << GetLastError();
}
