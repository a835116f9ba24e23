// The trace interface over the COM stand-in: calls per second from 1 and 4 client threads, each with
// its own connection as an application has, to a class object served by this process. The object
// is COvalith over a TraceHost whose engine either only counts (engine:0, the cost of the stand-in's
// wire and the host) or is the real engine facade with its workers and database (engine:1).
// A direct call of the object without the wire gives the baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "bench/bench_root.h"
#include "platform/com/combase.h"
#include "service/COvalith.h"
#include "service/ComRegistration.h"
#include "service/TraceHost.h"
#include "service/client/OvalithClient.h"
#include "store/OvDatabase_test.h"

namespace {

class CountingEngine final : public TraceEngine {
 public:
  std::string registerApp(const std::string& name, const std::string& version) override { return name + version; }
  bool logEvent(const std::string&, unsigned, Clock::time_point) override { return ++calls_ > 0; }
  bool logAction(const std::string&, const std::string&, const std::string&, Clock::time_point) override {
    return ++calls_ > 0;
  }
  bool logActionCount(const std::string&, const std::string&, int, Clock::time_point) override { return ++calls_ > 0; }
  void heartbeat(const std::string&) override { ++calls_; }

 private:
  std::atomic<long> calls_{0};
};

// Serves one COvalith over the given host, as the service's factory serves its one instance.
class BenchFactory final : public IClassFactory {
 public:
  explicit BenchFactory(std::shared_ptr<TraceHost> host) : object_(new COvalith(std::move(host))) {
    object_->AddRef();
  }
  ~BenchFactory() { object_->Release(); }
  BenchFactory(const BenchFactory&) = delete;
  BenchFactory& operator=(const BenchFactory&) = delete;

  COvalith* object() const { return object_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Owned by the benchmark, which outlives every client.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return object_->QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  COvalith* object_;
};

// What one benchmark run serves.
struct Served {
  ovlbench::BenchRoot root;
  std::shared_ptr<TraceHost> host;
  std::unique_ptr<BenchFactory> factory;
  DWORD cookie = 0;
  HRESULT registered = E_FAIL;

  explicit Served(bool realEngine) {
    ZEL::resetOvDatabaseForTest();
    // A module path that cannot be started: activation must find the class object of this process.
    // The machine hive is root's; anyone else registers per user.
    const char* module = "/nonexistent/OVLService";
    using ComRegistration::Scope;
    if (FAILED(ComRegistration::registerAppId(Scope::Machine, module)) ||
        FAILED(ComRegistration::registerClass(Scope::Machine, module))) {
      ComRegistration::registerAppId(Scope::User, module);
      ComRegistration::registerClass(Scope::User, module);
    }
    TraceEngineFactory engine;
    if (!realEngine) engine = [] { return std::make_unique<CountingEngine>(); };
    host = std::make_shared<TraceHost>(engine);
    host->startEngine();
    factory = std::make_unique<BenchFactory>(host);
    registered = CoRegisterClassObject(CLSID_Ovalith, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  }
  ~Served() {
    if (SUCCEEDED(registered)) CoRevokeClassObject(cookie);
    host->stopEngine();  // the real engine writes what is still queued first
    factory.reset();
    host.reset();
    ZEL::resetOvDatabaseForTest();
  }
};

std::unique_ptr<Served> g_served;
void serve(const benchmark::State& state) { g_served = std::make_unique<Served>(state.range(0) != 0); }
void unserve(const benchmark::State&) { g_served.reset(); }

const std::string kActionName = "MainWindow.Toolbar.Export";
const std::string kActionData(64, 'd');

// A connected client of the calling thread, registered as an application.
struct Caller {
  ovl::client::ComInit com;
  ovl::client::OvalithClient client;
  LONG handle = 0;
  bool ok = false;
  Caller() {
    ok = SUCCEEDED(com.result()) && g_served && SUCCEEDED(g_served->registered) && client.connect() == S_OK &&
         client.initService("BenchApp", "1.0.0", &handle) == S_OK;
  }
};

void BM_LogAppAction(benchmark::State& state) {
  Caller c;
  if (!c.ok) {
    state.SkipWithError("cannot reach the class object");
    return;
  }
  for (auto _ : state) {
    if (c.client.logAppAction(c.handle, kActionName, kActionData) != S_OK) {
      state.SkipWithError("logAppAction failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogAppAction)->ArgName("engine")->Arg(0)->Arg(1)->Setup(serve)->Teardown(unserve)->UseRealTime();
BENCHMARK(BM_LogAppAction)
    ->ArgName("engine")
    ->Arg(0)
    ->Arg(1)
    ->Threads(4)
    ->Setup(serve)
    ->Teardown(unserve)
    ->UseRealTime();

// The smallest call: one integer argument.
void BM_NotifyAppHB(benchmark::State& state) {
  Caller c;
  if (!c.ok) {
    state.SkipWithError("cannot reach the class object");
    return;
  }
  for (auto _ : state) {
    if (c.client.notifyAppHB(c.handle) != S_OK) {
      state.SkipWithError("notifyAppHB failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyAppHB)->ArgName("engine")->Arg(0)->Setup(serve)->Teardown(unserve)->UseRealTime();
BENCHMARK(BM_NotifyAppHB)->ArgName("engine")->Arg(0)->Threads(4)->Setup(serve)->Teardown(unserve)->UseRealTime();

// The same call made on the object itself, without the wire.
void BM_DirectLogAppAction(benchmark::State& state) {
  COvalith* o = g_served ? g_served->factory->object() : nullptr;
  LONG handle = 0;
  ovl::client::Bstr app("BenchApp"), ver("1.0.0"), name(kActionName), data(kActionData);
  if (!o || o->initService(app.get(), ver.get(), &handle) != S_OK) {
    state.SkipWithError("cannot register with the object");
    return;
  }
  for (auto _ : state) {
    if (o->logAppAction(handle, name.get(), data.get()) != S_OK) {
      state.SkipWithError("logAppAction failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectLogAppAction)->ArgName("engine")->Arg(0)->Setup(serve)->Teardown(unserve)->UseRealTime();
BENCHMARK(BM_DirectLogAppAction)
    ->ArgName("engine")
    ->Arg(0)
    ->Threads(4)
    ->Setup(serve)
    ->Teardown(unserve)
    ->UseRealTime();

}  // namespace

// The class object is registered from the main thread, which stays in the multithreaded apartment.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ovlbench::BenchRoot root;
  ovl::client::ComInit com;
  if (FAILED(com.result())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
