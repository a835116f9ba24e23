#include "service/TraceHost.h"

#include <cstdlib>
#include <ctime>
#include <new>
#include <utility>

#include "engine/BxnClient.h"
#include "engine/OvDataFilter.h"
#include "engine/OvDataProcess.h"
#include "platform/core/utf.h"
#include "servicelog/servicelog.h"
#include "store/OvDatabase.h"
#include "upload/OvScheduler.h"

namespace {

std::mutex g_hostLock;
std::shared_ptr<TraceHost> g_host;

void toUtf8(BSTR s, std::string& out) {
  if (!s) {
    out.clear();
    return;
  }
  ovl::platform::utf16ToUtf8(reinterpret_cast<const char16_t*>(s), SysStringLen(s), out);
}

std::string toUtf8(BSTR s) {
  std::string out;
  toUtf8(s, out);
  return out;
}

class DataFilterEngine final : public TraceEngine {
 public:
  explicit DataFilterEngine(const ZEL::OvDataFilter::Settings& settings = {}) : filter_(settings) {}
  std::string registerApp(const std::string& name, const std::string& version) override {
    return filter_.registerApp(name, version);
  }
  bool logEvent(const std::string& appId, unsigned type, Clock::time_point since) override {
    return filter_.logEvent(appId, type, since);
  }
  bool logAction(const std::string& appId, const std::string& name, const std::string& data,
                 Clock::time_point since) override {
    return filter_.logAction(appId, name, data, since);
  }
  bool logActionCount(const std::string& appId, const std::string& name, int count, Clock::time_point since) override {
    return filter_.logActionCount(appId, name, count, since);
  }
  void heartbeat(const std::string& appId) override { filter_.heartbeat(appId); }
  ZEL::AppCollection collection(const std::string& appName) override { return filter_.collection(appName); }
  Loss stop() override {
    Loss loss;
    loss.reports = filter_.stop();
    loss.result = filter_.lossResult();
    return loss;
  }

 private:
  ZEL::OvDataFilter filter_;
};

// Exceptions stop at the interface: an allocation failure is the COM out-of-memory result.
template <class F>
HRESULT guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    writeLog(4, "%s", "trace call failed with an exception");
    return E_UNEXPECTED;
  }
}

}  // namespace

std::unique_ptr<TraceEngine> makeDataFilterEngine() { return std::make_unique<DataFilterEngine>(); }
std::unique_ptr<TraceEngine> makeDataFilterEngine(const ZEL::OvDataFilter::Settings& settings) {
  return std::make_unique<DataFilterEngine>(settings);
}

std::unique_ptr<ZEL::OvScheduler> makeUploadScheduler(std::function<void()> requestExit) {
  return std::make_unique<ZEL::OvScheduler>(uploadSchedulerSettings(std::move(requestExit)));
}

ZEL::SchedulerSettings uploadSchedulerSettings(std::function<void()> requestExit) {
  ZEL::SchedulerSettings settings;
  // The scheduler is stopped before the engine; a reload asked while the workers go does nothing.
  settings.reloadAppStrategy = [] { ZEL::OvDataProcess::reloadThrough(*ZEL::OvDatabase::GetInstance()); };
  settings.requestExit = std::move(requestExit);
  // Pushed strategies reach the engine through the message center; fetched ones take the same road.
  settings.bridgeFactory = ZEL::makeBxnClient;
  return settings;
}

// A call that uses the engine: taken only while the engine runs, and stopEngine waits for every one.
class TraceHost::EngineUse {
 public:
  // Counted first, then the stop flag read: a stop that set the flag before this count sees the
  // count when it waits, or this call sees the flag and backs out.
  explicit EngineUse(TraceHost& h) : h_(h) {
    h_.inflight_.fetch_add(1);
    TraceEngine* e = h_.running_.load();
    if (e && !h_.stopping_.load())
      engine_ = e;
    else
      leave();
  }
  ~EngineUse() {
    if (engine_) leave();
  }
  EngineUse(const EngineUse&) = delete;
  EngineUse& operator=(const EngineUse&) = delete;
  TraceEngine* get() const { return engine_; }

 private:
  void leave() {
    if (h_.inflight_.fetch_sub(1) == 1 && h_.stopping_.load()) {
      std::lock_guard<std::mutex> g(h_.stateLock_);
      h_.idle_.notify_all();
    }
  }

  TraceHost& h_;
  TraceEngine* engine_ = nullptr;
};

std::shared_ptr<TraceHost> TraceHost::create(TraceEngineFactory factory, SchedulerFactory scheduler) {
  try {
    auto h = std::make_shared<TraceHost>(std::move(factory), std::move(scheduler));
    std::shared_ptr<TraceHost> previous;  // let go outside the lock: its destructor stops its engine
    {
      std::lock_guard<std::mutex> g(g_hostLock);
      previous = std::exchange(g_host, h);
    }
    return h;
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<TraceHost> TraceHost::instance() {
  std::lock_guard<std::mutex> g(g_hostLock);
  return g_host;
}

TraceHost::TraceHost(TraceEngineFactory factory, SchedulerFactory scheduler)
    : factory_(std::move(factory)), schedulerFactory_(std::move(scheduler)) {
  if (!factory_ && !schedulerFactory_) schedulerFactory_ = makeUploadScheduler;
}

void TraceHost::setExitRequest(std::function<void()> request) {
  std::lock_guard<std::mutex> g(stateLock_);
  exitRequest_ = std::move(request);
}

// The process-wide pointer is not touched here: when it is what destroys this host, it is in the
// middle of its own assignment or destruction.
TraceHost::~TraceHost() { shutdown(); }

void TraceHost::startEngine() {
  // A second engine would bind a second log server, publish its port and take the database's
  // data-processing slot, all undone when it is thrown away: a running engine is left as it is.
  if (engineRunning()) return;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  {
    std::lock_guard<std::mutex> g(initLock_);
    counter_ = static_cast<LONG>(std::rand() % 100000);
  }
  std::unique_ptr<TraceEngine> engine;
  try {
    engine = factory_ ? factory_() : makeDataFilterEngine();
  } catch (...) {
    writeLog(4, "%s", "the trace engine could not be created");
  }
  std::function<void()> exitRequest;
  {
    std::lock_guard<std::mutex> g(stateLock_);
    if (engine_) return;  // already running
    engine_ = std::move(engine);
    running_.store(engine_.get());
    stopping_ = false;
    if (!engine_ || !schedulerFactory_) return;
    exitRequest = exitRequest_;
  }
  // After the engine: the scheduler's strategies reach the engine's workers.
  std::unique_ptr<ZEL::OvScheduler> scheduler;
  try {
    scheduler = schedulerFactory_(exitRequest);
    if (scheduler) scheduler->Start();
  } catch (...) {
    writeLog(4, "%s", "the upload scheduler could not be created");
  }
  std::lock_guard<std::mutex> g(stateLock_);
  if (!stopping_ && !scheduler_) scheduler_ = std::move(scheduler);
  // else a stop came meanwhile: the scheduler goes at the end of this block, before the engine.
}

TraceEngine::Loss TraceHost::stopEngine() {
  TraceEngine::Loss loss = shutdown();
  // The process-wide pointer lets go last; it may hold the final reference to this host.
  std::shared_ptr<TraceHost> last;
  {
    std::lock_guard<std::mutex> g(g_hostLock);
    if (g_host.get() == this) last = std::move(g_host);
  }
  return loss;
}

TraceEngine::Loss TraceHost::shutdown() {
  std::unique_ptr<ZEL::OvScheduler> scheduler;
  {
    std::lock_guard<std::mutex> g(stateLock_);
    stopping_ = true;
    scheduler = std::move(scheduler_);
  }
  // The scheduler first: nothing it does may reach an engine that is going.
  scheduler.reset();
  std::unique_ptr<TraceEngine> engine;
  {
    std::unique_lock<std::mutex> g(stateLock_);
    idle_.wait(g, [this] { return inflight_.load() == 0; });
    running_.store(nullptr);
    engine = std::move(engine_);
  }
  TraceEngine::Loss loss;
  if (engine) loss = engine->stop();
  engine.reset();
  {
    std::lock_guard<std::shared_mutex> g(tableLock_);
    handles_.clear();
  }
  return loss;
}

bool TraceHost::engineRunning() {
  std::lock_guard<std::mutex> g(stateLock_);
  return engine_ && !stopping_;
}

bool TraceHost::isKnownHandle(LONG handle) {
  std::shared_lock<std::shared_mutex> g(tableLock_);
  return handles_.count(handle) != 0;
}

bool TraceHost::lookupInto(LONG handle, std::string& id) {
  std::shared_lock<std::shared_mutex> g(tableLock_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return false;
  id.assign(it->second);
  return true;
}

std::string TraceHost::lookup(LONG handle, bool& found) {
  std::string id;
  found = lookupInto(handle, id);
  return id;
}

LONG TraceHost::drawHandle(LONG& counter) {
  // Wrapping 32-bit arithmetic, as the counter would behave after a very long run.
  auto handle = static_cast<LONG>(static_cast<ULONG>(counter) + 14573u);
  counter = static_cast<LONG>(static_cast<ULONG>(counter) + static_cast<ULONG>((handle % 1000) * 2));
  return handle;
}

void TraceHost::setHandleCounter(LONG counter) {
  std::lock_guard<std::mutex> g(initLock_);
  counter_ = counter;
}

LONG TraceHost::handleCounter() {
  std::lock_guard<std::mutex> g(initLock_);
  return counter_;
}

HRESULT TraceHost::initService(BSTR appName, BSTR appVersion, LONG* appId) {
  return guarded([&]() -> HRESULT {
    EngineUse use(*this);
    if (!use.get()) return S_FALSE;
    std::lock_guard<std::mutex> g(initLock_);
    std::string name = toUtf8(appName);
    std::string version = toUtf8(appVersion);  // the ANSI code page is UTF-8 here
    std::string id = use.get()->registerApp(name, version);
    // A handle already handed out is stepped past (counter + 1, then draw again), so no two
    // registrations share a handle, also when the first handle is a multiple of 1000.
    LONG handle = drawHandle(counter_);
    while (isKnownHandle(handle)) {
      counter_ = static_cast<LONG>(static_cast<ULONG>(counter_) + 1u);
      handle = drawHandle(counter_);
    }
    {
      std::lock_guard<std::shared_mutex> t(tableLock_);
      handles_[handle] = id;
    }
    if (appId) *appId = handle;
    writeLog(1, "init Service: (%s: %d)", name.c_str(), handle);
    return S_OK;
  });
}

HRESULT TraceHost::logAppEvent(LONG appId, LONG event) {
  return guarded([&]() -> HRESULT {
    EngineUse use(*this);
    if (!use.get()) return S_FALSE;
    // The wait for room counts from here, so that the calls behind this one's lock do not each wait
    // a period of their own after it.
    const auto since = TraceEngine::Clock::now();
    // Looked up before the lock, into this thread's buffer, as for actions.
    thread_local std::string id;
    const bool found = lookupInto(appId, id);
    std::lock_guard<ovl::platform::CriticalSection> g(eventLock_);
    if (!found) {
      writeLog(2, "Drop Event [%d],AppId [%d] Not Found.", event, appId);
      return S_OK;
    }
    return use.get()->logEvent(id, static_cast<unsigned>(event), since) ? S_OK : kReportRefused;
  });
}

HRESULT TraceHost::logAppAction(LONG appId, BSTR actName, BSTR actData) {
  return guarded([&]() -> HRESULT {
    EngineUse use(*this);
    if (!use.get()) return S_FALSE;
    const auto since = TraceEngine::Clock::now();
    // Converted and looked up before the lock, into this thread's buffers: the calls of all clients
    // pass through the lock one at a time, and the table has a lock of its own.
    thread_local std::string name, data, id;
    toUtf8(actName, name);
    toUtf8(actData, data);
    if (!lookupInto(appId, id)) return S_OK;
    std::lock_guard<ovl::platform::CriticalSection> g(actionLock_);
    return use.get()->logAction(id, name, data, since) ? S_OK : kReportRefused;
  });
}

HRESULT TraceHost::logAppActionCount(LONG appId, BSTR actName, LONG count) {
  return guarded([&]() -> HRESULT {
    EngineUse use(*this);
    if (!use.get()) return S_FALSE;
    const auto since = TraceEngine::Clock::now();
    std::lock_guard<ovl::platform::CriticalSection> g(actionLock_);
    bool found = false;
    std::string id = lookup(appId, found);
    if (found && !use.get()->logActionCount(id, toUtf8(actName), count, since)) return kReportRefused;
    return S_OK;
  });
}

HRESULT TraceHost::logAppTrace(LONG, BSTR) { return S_OK; }

HRESULT TraceHost::notifyAppHB(LONG appId) {
  return guarded([&]() -> HRESULT {
    EngineUse use(*this);
    if (!use.get()) return S_FALSE;
    std::lock_guard<std::mutex> g(heartbeatLock_);
    bool found = false;
    std::string id = lookup(appId, found);
    if (found) {
      writeLog(1, "HB: %d", appId);
      use.get()->heartbeat(id);
      writeLog(1, "%s", "HB Done.");
    }
    return S_OK;
  });
}

HRESULT TraceHost::getAppFilter(LONG, BSTR* data, LONG* result) {
  if (data) *data = nullptr;
  if (result) *result = 0;
  return S_OK;
}

// The states IOvalithStatus gives its clients.
static_assert(static_cast<int>(ZEL::AppCollection::NotCollected) == 0 &&
              static_cast<int>(ZEL::AppCollection::Collected) == 1 &&
              static_cast<int>(ZEL::AppCollection::Unknown) == 2);

HRESULT TraceHost::queryAppCollection(BSTR appName, LONG* state) {
  if (!state) return E_POINTER;
  *state = static_cast<LONG>(ZEL::AppCollection::Unknown);
  return guarded([&]() -> HRESULT {
    EngineUse use(*this);
    if (!use.get()) return S_FALSE;
    *state = static_cast<LONG>(use.get()->collection(toUtf8(appName)));
    return S_OK;
  });
}
