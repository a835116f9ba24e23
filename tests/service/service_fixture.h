// Shared by the service tests: a fresh root with its own service log and trace database per case,
// and an engine stand-in that records what reaches it.
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/combase.h"
#include "service/TraceHost.h"
#include "tests/harness/sqlite_reader.h"
#include "tests/harness/trace_db_root_test.h"

namespace svctest {

struct Call {
  std::string op, appId, a, b;
  long n = 0;
};

// Records every call; a call may be slowed down, and one that runs after destruction is noted.
class RecordingEngine final : public TraceEngine {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<Call> calls;
    std::atomic<bool> destroyed{false};
    std::atomic<int> afterDestruction{0};
    std::atomic<int> inside{0};
    std::chrono::microseconds delay{0};
    std::atomic<bool> refuse{false};  // the reports answer as a full engine queue would
  };
  explicit RecordingEngine(Shared& s) : s_(s) {}
  ~RecordingEngine() override {
    if (s_.inside.load() != 0) ++s_.afterDestruction;
    s_.destroyed = true;
  }
  std::string registerApp(const std::string& name, const std::string& version) override {
    record({"registerApp", name + version, name, version, 0});
    return "ID:" + name + "|" + version;
  }
  bool logEvent(const std::string& id, unsigned type, Clock::time_point) override {
    record({"logEvent", id, "", "", (long)type});
    return !s_.refuse;
  }
  bool logAction(const std::string& id, const std::string& n, const std::string& d, Clock::time_point) override {
    record({"logAction", id, n, d, 0});
    return !s_.refuse;
  }
  bool logActionCount(const std::string& id, const std::string& n, int c, Clock::time_point) override {
    record({"logActionCount", id, n, "", c});
    return !s_.refuse;
  }
  void heartbeat(const std::string& id) override { record({"heartbeat", id, "", "", 0}); }

 private:
  void record(Call c) {
    ++s_.inside;
    if (s_.destroyed) ++s_.afterDestruction;
    if (s_.delay.count()) std::this_thread::sleep_for(s_.delay);
    {
      std::lock_guard<std::mutex> g(s_.mu);
      s_.calls.push_back(std::move(c));
    }
    if (s_.destroyed) ++s_.afterDestruction;
    --s_.inside;
  }
  Shared& s_;
};

// A BSTR owned for its scope.
struct B {
  explicit B(const std::u16string& s) : s(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  ~B() { SysFreeString(s); }
  BSTR s;
};

class ServiceTest : public ovltest::TraceDbRootTest {
 protected:
  TraceEngineFactory recording() {
    return [this] { return std::make_unique<RecordingEngine>(shared_); };
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(shared_.mu);
    return shared_.calls;
  }

  // Every row of a query on the trace database, columns as text.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    return ovltest::SqliteReader(traceDb()).rows(sql);
  }

  RecordingEngine::Shared shared_;
};

}  // namespace svctest
