// TraceHost: the process-wide holder of the trace engine and of the app-handle table.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "engine/OvDataFilter.h"
#include "platform/com/comerror.h"
#include "platform/com/oleauto.h"
#include "platform/core/critsec.h"

namespace ZEL {
class OvScheduler;
}

// What the host needs of the engine facade (ZEL::OvDataFilter in the service).
class TraceEngine {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TraceEngine() = default;
  virtual std::string registerApp(const std::string& name, const std::string& version) = 0;
  // False when the report was refused: the engine's queue stayed full from since (the call's
  // arrival) to the end of its wait for room.
  virtual bool logEvent(const std::string& appId, unsigned type, Clock::time_point since) = 0;
  virtual bool logAction(const std::string& appId, const std::string& name, const std::string& data,
                         Clock::time_point since) = 0;
  virtual bool logActionCount(const std::string& appId, const std::string& name, int count,
                              Clock::time_point since) = 0;
  virtual void heartbeat(const std::string& appId) = 0;
  // Whether the APP strategy collects the application of that name; an engine without a strategy
  // cannot say.
  virtual ZEL::AppCollection collection(const std::string&) { return ZEL::AppCollection::Unknown; }
  // Stops the engine, which first writes what it holds; the reports it had accepted and could not
  // write. Destruction stops it too.
  struct Loss {
    std::uint64_t reports = 0;
    int result = 0;  // SQLite's result code of the writes that failed them
  };
  virtual Loss stop() { return {}; }
};

// What a report call answers when the engine refused it for want of room: the service is busy, the
// report was not taken, try again later.
constexpr HRESULT kReportRefused = RPC_E_SERVERCALL_RETRYLATER;
using TraceEngineFactory = std::function<std::unique_ptr<TraceEngine>()>;

// The engine facade behind the TraceEngine interface; what startEngine builds by default. Test
// programs pass shorter limits.
std::unique_ptr<TraceEngine> makeDataFilterEngine();
std::unique_ptr<TraceEngine> makeDataFilterEngine(const ZEL::OvDataFilter::Settings& settings);

// The upload scheduler that startEngine builds after the engine and starts; requestExit is what
// its exit rule calls.
using SchedulerFactory = std::function<std::unique_ptr<ZEL::OvScheduler>(std::function<void()> requestExit)>;
// The scheduler with the service's settings, reloading the strategy through the engine's workers.
std::unique_ptr<ZEL::OvScheduler> makeUploadScheduler(std::function<void()> requestExit);
namespace ZEL {
struct SchedulerSettings;
}
// Those settings, for a test program that shortens the timings.
ZEL::SchedulerSettings uploadSchedulerSettings(std::function<void()> requestExit);

class TraceHost {
 public:
  // The process-wide host: create() makes it (null on failure), instance() finds it (null before
  // create() and after stopEngine()).
  // An empty engine factory builds the engine facade; an empty scheduler factory then builds the
  // upload scheduler, and none beside an engine of a factory's (a test's engine has no database).
  static std::shared_ptr<TraceHost> create(TraceEngineFactory factory = {}, SchedulerFactory scheduler = {});
  static std::shared_ptr<TraceHost> instance();

  explicit TraceHost(TraceEngineFactory factory = {}, SchedulerFactory scheduler = {});
  ~TraceHost();
  TraceHost(const TraceHost&) = delete;
  TraceHost& operator=(const TraceHost&) = delete;

  // Seeds the handle counter from the time and builds the engine, then the upload scheduler, and
  // starts it; does nothing while an engine runs.
  void startEngine();
  // What the scheduler's exit rule calls (from its timer thread): the service's stop routine is
  // to follow. Set before startEngine.
  void setExitRequest(std::function<void()> request);
  // Stops and destroys the scheduler, waits for the calls inside the engine, stops and destroys
  // it, clears the table; later calls get S_FALSE. Returns what the engine's stop lost.
  // When this is the process-wide host, the process-wide pointer becomes null.
  TraceEngine::Loss stopEngine();
  bool isKnownHandle(LONG handle);
  bool engineRunning();

  // The seven methods of IOvalith, strings as they arrive at the interface (a null BSTR is empty).
  HRESULT initService(BSTR appName, BSTR appVersion, LONG* appId);
  HRESULT logAppEvent(LONG appId, LONG event);
  HRESULT logAppAction(LONG appId, BSTR actName, BSTR actData);
  HRESULT logAppActionCount(LONG appId, BSTR actName, LONG count);
  HRESULT logAppTrace(LONG appId, BSTR data);
  HRESULT notifyAppHB(LONG appId);
  HRESULT getAppFilter(LONG appId, BSTR* data, LONG* result);
  // IOvalithStatus: state as ZEL::AppCollection; S_FALSE (2, unknown) while no engine runs.
  HRESULT queryAppCollection(BSTR appName, LONG* state);

  // The handle scheme, open to tests: the counter as startEngine leaves it, and one draw.
  void setHandleCounter(LONG counter);
  LONG handleCounter();
  static LONG drawHandle(LONG& counter);

 private:
  class EngineUse;
  // Waits for the calls inside the engine, stops and destroys it and clears the table.
  TraceEngine::Loss shutdown();
  std::string lookup(LONG handle, bool& found);
  // The same into id, whose storage is reused; false when the handle is not in the table.
  bool lookupInto(LONG handle, std::string& id);

  TraceEngineFactory factory_;
  SchedulerFactory schedulerFactory_;
  std::function<void()> exitRequest_;
  // engine_, stopping_ and inflight_: every call that passes the engine check counts itself in
  // inflight_, and stopEngine waits for the count to reach zero before it destroys the engine.
  // The calls count themselves without the lock (every client passes here); the lock is taken only
  // to change the engine and to wait for, or announce, the count's end during a stop.
  std::mutex stateLock_;
  std::condition_variable idle_;
  std::unique_ptr<TraceEngine> engine_;
  std::atomic<TraceEngine*> running_{nullptr};  // engine_ while it takes calls
  std::atomic<bool> stopping_{false};
  std::atomic<int> inflight_{0};
  // Built after the engine, stopped and destroyed before it.
  std::unique_ptr<ZEL::OvScheduler> scheduler_;

  std::mutex initLock_, heartbeatLock_;
  // Entered by every report of every client, for a moment each.
  ovl::platform::CriticalSection eventLock_, actionLock_;
  std::shared_mutex tableLock_;  // held only for one lookup (shared) or one insertion
  std::map<LONG, std::string> handles_;
  LONG counter_ = 0;
};
