// Shared by the service tests: a fresh root with its own service log and trace database per case,
// and an engine stand-in that records what reaches it.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/combase.h"
#include "service/TraceHost.h"
#include "service/log/servicelog_test.h"
#include "store/OvDatabase_test.h"
#include "tests/harness/ovltest.h"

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
  void logEvent(const std::string& id, unsigned type) override { record({"logEvent", id, "", "", (long)type}); }
  void logAction(const std::string& id, const std::string& n, const std::string& d) override {
    record({"logAction", id, n, d, 0});
  }
  void logActionCount(const std::string& id, const std::string& n, int c) override {
    record({"logActionCount", id, n, "", c});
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

class ServiceTest : public ovltest::RootTest {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", "/tmp", 0);
    RootTest::SetUp();
    resetServiceLogForTest();
    ZEL::resetOvDatabaseForTest();
  }
  void TearDown() override {
    ZEL::resetOvDatabaseForTest();
    resetServiceLogForTest();
    RootTest::TearDown();
  }
  TraceEngineFactory recording() {
    return [this] { return std::make_unique<RecordingEngine>(shared_); };
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(shared_.mu);
    return shared_.calls;
  }
  std::string log() const { return ovltest::readFile(serviceLog()); }

  // Every row of a query on the trace database, columns as text.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(traceDb().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          auto* t = sqlite3_column_text(st, i);
          row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        out.push_back(row);
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  RecordingEngine::Shared shared_;
};

}  // namespace svctest
