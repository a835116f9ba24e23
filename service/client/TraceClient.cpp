// The installed trace client over the in-tree one: the public class hides the COM stand-in, and the
// shared library exports nothing else (see ovlclient.map).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "service/client/include/ovl/trace_client.h"
#include "service/client/include/ovl/trace_client_c.h"
#include "service/client/ClientTexts.h"
#include "service/client/OvalithClient.h"

namespace ovl {

static_assert(kServiceBusy == RPC_E_SERVERCALL_RETRYLATER && OVL_TRACE_BUSY == RPC_E_SERVERCALL_RETRYLATER,
              "the busy answer the headers name is the one the service gives");
static_assert(static_cast<int>(Collection::Collected) == OVL_TRACE_COLLECTED &&
                  static_cast<int>(Collection::NotCollected) == OVL_TRACE_NOT_COLLECTED &&
                  static_cast<int>(Collection::Unknown) == OVL_TRACE_COLLECTION_UNKNOWN,
              "the C and C++ headers name the same states");

namespace {

// The one way out for everything the library (and the COM client inside it) has to say.
struct LogSink {
  std::mutex lock;
  LogCallback callback = nullptr;
  void* context = nullptr;
};

LogSink& logSink() {
  static auto* sink = new LogSink;  // outlives the statics of an application that logs at its exit
  return *sink;
}

void sinkLine(int level, const char* text) {
  LogCallback callback;
  void* context;
  {
    LogSink& sink = logSink();
    std::lock_guard<std::mutex> g(sink.lock);
    callback = sink.callback;
    context = sink.context;
  }
  if (callback) {
    callback(level, text, context);
    return;
  }
  const char* to = std::getenv("OVL_CLIENT_LOG");
  if (to && std::strcmp(to, "stderr") == 0) std::fprintf(stderr, "libovlclient: %s\n", text);
}

// Taken over when the library is loaded, before any call can log.
const bool g_sinkInstalled = (ovl::com::setLogHook(&sinkLine), true);

}  // namespace

void setLogCallback(LogCallback callback, void* context) {
  (void)g_sinkInstalled;
  LogSink& sink = logSink();
  std::lock_guard<std::mutex> g(sink.lock);
  sink.callback = callback;
  sink.context = callback ? context : nullptr;
}

// Carries each call, from C++ or C, to one OvalithClient kept behind a pointer. A C function
// answers E_POINTER for a null client, turns null texts into empty ones and calls the C++ method.
// That method holds the lock shared, checks the connection and forwards, so calls can run side by
// side. connect and disconnect hold the lock alone: they wait for running calls, and no call sees
// the connection change under it.
struct TraceClient::Impl {
  Impl() : com(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  // Disconnects explicitly because the member c is destroyed only after this body, when
  // CoUninitialize may already have run. No lock is taken, so the caller must let all other calls
  // finish first.
  ~Impl() {
    c.disconnect();
    // The apartment count belongs to the thread that made the client; another thread leaves its own.
    if (SUCCEEDED(com) && owner == std::this_thread::get_id()) CoUninitialize();
  }
  // The result of joining the apartment, never set again: a constructor cannot return it, so
  // connect() does.
  HRESULT com;
  std::thread::id owner = std::this_thread::get_id();
  // connect and disconnect replace the connection that the calls share.
  mutable std::shared_mutex lock;
  client::OvalithClient c;
};

TraceClient::TraceClient() : impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
TraceClient::~TraceClient() = default;

std::int32_t TraceClient::connect() {
  std::lock_guard<std::shared_mutex> g(impl_->lock);
  HRESULT hr = FAILED(impl_->com) ? impl_->com : impl_->c.connect();
  if (FAILED(hr) && !client::comLogsConnectFailures())
    sinkLine(3, ("connect to ZEL.Ovalith.1 failed: " + describeResult(hr)).c_str());
  return hr;
}

void TraceClient::disconnect() {
  std::lock_guard<std::shared_mutex> g(impl_->lock);
  impl_->c.disconnect();
}

// The answer can be out of date once the lock is released, so the calls below check again under
// their own.
bool TraceClient::connected() const {
  std::shared_lock<std::shared_mutex> g(impl_->lock);
  return impl_->c.connected();
}

std::int32_t TraceClient::initService(const std::string& appName, const std::string& appVersion,
                                      std::int32_t* handle) {
  std::shared_lock<std::shared_mutex> g(impl_->lock);
  // Check and call share one hold of the lock, so no disconnect can come between them.
  if (!impl_->c.connected()) return RPC_E_DISCONNECTED;
  LONG h = 0;
  HRESULT hr = impl_->c.initService(appName, appVersion, &h);
  // Only S_OK writes the handle; S_FALSE is no failure but leaves the caller's value as it was.
  if (handle && hr == S_OK) *handle = h;
  return hr;
}

std::int32_t TraceClient::logAppEvent(std::int32_t handle, std::int32_t event) {
  std::shared_lock<std::shared_mutex> g(impl_->lock);
  if (!impl_->c.connected()) return RPC_E_DISCONNECTED;
  return impl_->c.logAppEvent(handle, event);
}

std::int32_t TraceClient::logAppAction(std::int32_t handle, const std::string& name, const std::string& data) {
  std::shared_lock<std::shared_mutex> g(impl_->lock);
  if (!impl_->c.connected()) return RPC_E_DISCONNECTED;
  return impl_->c.logAppAction(handle, name, data);
}

std::int32_t TraceClient::logAppActionCount(std::int32_t handle, const std::string& name, std::int32_t count) {
  std::shared_lock<std::shared_mutex> g(impl_->lock);
  if (!impl_->c.connected()) return RPC_E_DISCONNECTED;
  return impl_->c.logAppActionCount(handle, name, count);
}

std::int32_t TraceClient::logAppTrace(std::int32_t handle, const std::string& data) {
  std::shared_lock<std::shared_mutex> g(impl_->lock);
  if (!impl_->c.connected()) return RPC_E_DISCONNECTED;
  return impl_->c.logAppTrace(handle, data);
}

std::int32_t TraceClient::notifyAppHB(std::int32_t handle) {
  std::shared_lock<std::shared_mutex> g(impl_->lock);
  if (!impl_->c.connected()) return RPC_E_DISCONNECTED;
  return impl_->c.notifyAppHB(handle);
}

std::int32_t TraceClient::getAppFilter(std::int32_t handle, std::string* data, std::int32_t* result) {
  std::shared_lock<std::shared_mutex> g(impl_->lock);
  if (!impl_->c.connected()) return RPC_E_DISCONNECTED;
  LONG r = 0;
  HRESULT hr = impl_->c.getAppFilter(handle, data, &r);
  // Written whatever hr is, unlike initService's handle: 0 when the call set nothing. Without a
  // connection it stays untouched.
  if (result) *result = r;
  return hr;
}

std::int32_t TraceClient::queryCollection(const std::string& appName, Collection* state) {
  if (state) *state = Collection::Unknown;
  std::shared_lock<std::shared_mutex> g(impl_->lock);
  if (!impl_->c.connected()) return RPC_E_DISCONNECTED;
  LONG s = static_cast<LONG>(Collection::Unknown);
  HRESULT hr = impl_->c.queryAppCollection(appName, &s);
  if (SUCCEEDED(hr) && state && s >= 0 && s <= 2) *state = static_cast<Collection>(s);
  return hr;
}

std::string describeResult(std::int32_t hr) {
  struct Known {
    HRESULT hr;
    const char* text;
  };
  static const Known kKnown[] = {
      {S_OK, "success"},
      {S_FALSE, "the service's engine is not running"},
      {CO_E_SERVER_STOPPING, "the service is stopping"},
      {CO_E_NOTINITIALIZED, "COM is not initialised on this thread"},
      {RPC_E_CHANGED_MODE,
       "this thread is in a single-threaded apartment: make the client on a thread that is not (the client "
       "joins the multithreaded one)"},
      {RPC_E_DISCONNECTED, "not connected to the service"},
      {RPC_E_SERVERCALL_RETRYLATER, "the service is busy: the report was not taken; try again later"},
      {DISP_E_MEMBERNOTFOUND, "the service is older than this library and cannot answer that call"},
      {E_OUTOFMEMORY, "out of memory"},
  };
  char code[16];
  std::snprintf(code, sizeof code, "0x%08" PRIX32, static_cast<std::uint32_t>(hr));
  if (const char* text = client::systemResultText(hr)) return std::string(text) + " (" + code + ")";
  for (const auto& k : kKnown)
    if (k.hr == hr) return std::string(k.text) + " (" + code + ")";
  return std::string(hr < 0 ? "failure" : "success") + " (" + code + ")";
}

}  // namespace ovl

struct ovl_trace_client {
  ovl::TraceClient c;
};

namespace {
// Building a std::string from a null pointer is undefined, so null becomes the empty text here.
std::string text(const char* s) { return s ? s : ""; }
}  // namespace

extern "C" {

ovl_trace_client* ovl_trace_client_new(void) { return new (std::nothrow) ovl_trace_client; }

void ovl_trace_client_free(ovl_trace_client* client) { delete client; }

int32_t ovl_trace_connect(ovl_trace_client* client) { return client ? client->c.connect() : E_POINTER; }

int32_t ovl_trace_init_service(ovl_trace_client* client, const char* app_name, const char* app_version,
                               int32_t* handle) {
  return client ? client->c.initService(text(app_name), text(app_version), handle) : E_POINTER;
}

int32_t ovl_trace_log_event(ovl_trace_client* client, int32_t handle, int32_t event) {
  return client ? client->c.logAppEvent(handle, event) : E_POINTER;
}

int32_t ovl_trace_log_action(ovl_trace_client* client, int32_t handle, const char* name, const char* data) {
  return client ? client->c.logAppAction(handle, text(name), text(data)) : E_POINTER;
}

int32_t ovl_trace_log_action_count(ovl_trace_client* client, int32_t handle, const char* name, int32_t count) {
  return client ? client->c.logAppActionCount(handle, text(name), count) : E_POINTER;
}

int32_t ovl_trace_notify_heartbeat(ovl_trace_client* client, int32_t handle) {
  return client ? client->c.notifyAppHB(handle) : E_POINTER;
}

int32_t ovl_trace_query_collection(ovl_trace_client* client, const char* app_name, int32_t* state) {
  if (!client) return E_POINTER;
  ovl::Collection c = ovl::Collection::Unknown;
  int32_t hr = client->c.queryCollection(text(app_name), &c);
  if (state) *state = static_cast<int32_t>(c);
  return hr;
}

void ovl_trace_set_log_callback(ovl_trace_log_fn callback, void* context) { ovl::setLogCallback(callback, context); }

// The full length tells the caller whether the text was cut: for hr 0 and size 8, buf gets
// "success" and the result is 20. A null buf or a size of 0 only measures.
size_t ovl_trace_describe(int32_t hr, char* buf, size_t size) {
  std::string t = ovl::describeResult(hr);
  if (buf && size) {
    // Leaves room for the NUL, which copy does not add; the check above keeps size - 1 from
    // wrapping at 0.
    size_t n = t.size() < size - 1 ? t.size() : size - 1;
    t.copy(buf, n);
    buf[n] = 0;
  }
  return t.size();
}

}  // extern "C"
