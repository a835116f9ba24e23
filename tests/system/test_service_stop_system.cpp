// Stopping the service while applications are calling it: every call it accepted is in the database
// afterwards, and a client sees S_OK until the engine is gone, then S_FALSE or a lost connection.
// And every stop signal, in each way the program runs, goes through the stop routine.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "service/client/OvalithClient.h"
#include "tests/harness/ovltest.h"
#include "tests/harness/registry_values.h"
#include "tests/harness/sqlite_reader.h"

namespace {

struct ClientLog {
  std::vector<std::string> accepted;  // data of the actions answered S_OK; read after the join only
  std::atomic<size_t> acceptedSoFar{0};  // what other threads may watch meanwhile
  std::atomic<bool> failed{false};
  int sFalse = 0;
  int okAfterFalse = 0;
  HRESULT other = S_OK;  // the first result that was neither S_OK nor S_FALSE
};

class ServiceStopSystem : public ovltest::RootTest {};

}  // namespace

TEST_F(ServiceStopSystem, CallsInFlightFinishAndNothingAcceptedIsLost) {
  ASSERT_EQ(ovltest::run(ovltest::bin("OVLService"), {"/Service"}).status, 0);
  ovltest::Process service(ovltest::bin("OVLService"), {});
  auto ctl = [](std::vector<std::string> a) { return ovltest::run(ovltest::bin("ovlctl"), a); };
  ASSERT_TRUE(ovltest::waitFor(
      [&] { return ctl({"service", "query", "OVLService"}).out.find("State: RUNNING") != std::string::npos; },
      std::chrono::seconds(20)));

  constexpr int kClients = 4;
  std::vector<ClientLog> logs(kClients);
  std::atomic<int> started{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      ovl::client::ComInit com;
      ovl::client::OvalithClient client;
      ClientLog& log = logs[c];
      if (FAILED(client.connect())) { log.other = E_FAIL; log.failed = true; ++started; return; }
      LONG handle = 0;
      if (client.initService("StopTest", "1", &handle) != S_OK) { log.other = E_FAIL; log.failed = true; ++started; return; }
      ++started;
      // Calls go on until the service is gone; bounded in case it never stops.
      for (int i = 0; i < 200000; ++i) {
        std::string data = std::to_string(c) + ":" + std::to_string(i);
        HRESULT hr = client.logAppAction(handle, "Tick", data);
        if (hr == S_OK) {
          log.accepted.push_back(data);
          ++log.acceptedSoFar;
          if (log.sFalse) ++log.okAfterFalse;
        } else if (hr == S_FALSE) {
          ++log.sFalse;
        } else {
          log.other = hr;
          log.failed = true;
          break;
        }
      }
    });
  }
  ASSERT_TRUE(ovltest::waitFor([&] { return started == kClients; }));
  // Let the calls run for a moment, so the stop meets calls in flight.
  ASSERT_TRUE(ovltest::waitFor([&] { return logs[0].acceptedSoFar > 200 || logs[0].failed; }));
  auto stop = ctl({"service", "stop", "OVLService"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  for (auto& t : clients) t.join();
  EXPECT_EQ(service.wait(), 0);

  // The app id of "StopTest" + "1".
  std::set<std::string> stored;
  for (const auto& row : ovltest::SqliteReader(traceDb()).rows("select data from \"U3RvcFRlc3Qx\""))
    stored.insert(row[0]);
  size_t accepted = 0;
  for (int c = 0; c < kClients; ++c) {
    const ClientLog& log = logs[c];
    EXPECT_EQ(log.okAfterFalse, 0) << "client " << c << " was accepted again after the engine stopped";
    // A client ends on a failure (the service went away), never on another success code.
    EXPECT_TRUE(log.other == S_OK || FAILED(log.other)) << std::hex << log.other;
    for (const auto& d : log.accepted) {
      if (!stored.count(d)) ADD_FAILURE() << "accepted action " << d << " is not in the database";
    }
    accepted += log.accepted.size();
  }
  int sFalse = 0;
  for (const auto& log : logs) sFalse += log.sFalse;
  std::printf("accepted %zu actions, %d answered S_FALSE\n", accepted, sFalse);
  EXPECT_GT(accepted, 0u);
  EXPECT_EQ(stored.size(), accepted);
}

namespace {

// Each stop signal in each way the program runs: the stop routine runs (its log lines, the loopback
// port value removed) and the exit status is that of a stop asked for in the usual way.
struct SignalCase {
  const char* name;
  bool asService;  // under the dispatcher, else as a plain local server
  int signal;
};

class StopSignalSystem : public ovltest::RootTest, public ::testing::WithParamInterface<SignalCase> {};

std::optional<DWORD> publishedPort() {
  return ovltest::regDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hollicore\\ZEL\\3.0", "port");
}

}  // namespace

TEST_P(StopSignalSystem, RunsTheStopRoutine) {
  const SignalCase& c = GetParam();
  auto reg = ovltest::run(ovltest::bin("OVLService"), {c.asService ? "/Service" : "/RegServer"});
  ASSERT_EQ(reg.status, 0) << reg.err;
  ovltest::Process service(ovltest::bin("OVLService"), {});
  ASSERT_TRUE(ovltest::waitFor([&] { return publishedPort().has_value() || !service.running(); },
                               std::chrono::seconds(20)))
      << service.err();
  ASSERT_TRUE(service.running()) << service.err();
  ASSERT_TRUE(service.signal(c.signal));
  EXPECT_EQ(service.wait(std::chrono::seconds(60)), 0) << service.err();
  const std::string log = ovltest::readFile(serviceLog());
  EXPECT_NE(log.find("Stop OVLService done.\r\n"), std::string::npos) << log;
  EXPECT_FALSE(publishedPort().has_value());
  if (c.asService) {
    auto q = ovltest::run(ovltest::bin("ovlctl"), {"service", "query", "OVLService"});
    EXPECT_NE(q.out.find("State: STOPPED\n"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find("ExitCode: 0\n"), std::string::npos) << q.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignalSystem,
    ::testing::Values(SignalCase{"ServiceSIGTERM", true, SIGTERM}, SignalCase{"ServiceSIGINT", true, SIGINT},
                      SignalCase{"ServiceSIGHUP", true, SIGHUP}, SignalCase{"LocalServerSIGTERM", false, SIGTERM},
                      SignalCase{"LocalServerSIGINT", false, SIGINT}, SignalCase{"LocalServerSIGHUP", false, SIGHUP}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });
