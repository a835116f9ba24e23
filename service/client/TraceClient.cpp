// The installed trace client over the in-tree one: the public class hides the COM stand-in, and the
// shared library exports nothing else (see ovlclient.map).
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "service/client/include/ovl/trace_client.h"
#include "service/client/include/ovl/trace_client_c.h"
#include "service/client/OvalithClient.h"

namespace ovl {

static_assert(kServiceBusy == RPC_E_SERVERCALL_RETRYLATER && OVL_TRACE_BUSY == RPC_E_SERVERCALL_RETRYLATER,
              "the busy answer the headers name is the one the service gives");

struct TraceClient::Impl {
  Impl() : com(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~Impl() {
    c.disconnect();
    // The apartment count belongs to the thread that made the client; another thread leaves its own.
    if (SUCCEEDED(com) && owner == std::this_thread::get_id()) CoUninitialize();
  }
  HRESULT com;
  std::thread::id owner = std::this_thread::get_id();
  // connect and disconnect replace the connection that the calls share.
  mutable std::shared_mutex lock;
  client::OvalithClient c;
};

TraceClient::TraceClient() : impl_(std::make_unique<Impl>()) {}

TraceClient::~TraceClient() = default;

std::int32_t TraceClient::connect() {
  std::lock_guard<std::shared_mutex> g(impl_->lock);
  if (FAILED(impl_->com)) return impl_->com;
  return impl_->c.connect();
}

void TraceClient::disconnect() {
  std::lock_guard<std::shared_mutex> g(impl_->lock);
  impl_->c.disconnect();
}

bool TraceClient::connected() const {
  std::shared_lock<std::shared_mutex> g(impl_->lock);
  return impl_->c.connected();
}

std::int32_t TraceClient::initService(const std::string& appName, const std::string& appVersion,
                                      std::int32_t* handle) {
  std::shared_lock<std::shared_mutex> g(impl_->lock);
  if (!impl_->c.connected()) return RPC_E_DISCONNECTED;
  LONG h = 0;
  HRESULT hr = impl_->c.initService(appName, appVersion, &h);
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
  if (result) *result = r;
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
      {REGDB_E_CLASSNOTREG, "the service is not registered; run OVLService /RegServer"},
      {CO_E_SERVER_EXEC_FAILURE, "the service could not be started"},
      {CO_E_SERVER_STOPPING, "the service is stopping"},
      {CO_E_NOTINITIALIZED, "COM is not initialised on this thread"},
      {RPC_E_DISCONNECTED, "not connected to the service"},
      {RPC_E_SERVERCALL_RETRYLATER, "the service is busy: the report was not taken; try again later"},
      {E_ACCESSDENIED, "access denied: the service's endpoint is not the service's own"},
      {E_OUTOFMEMORY, "out of memory"},
  };
  char code[16];
  std::snprintf(code, sizeof code, "0x%08" PRIX32, static_cast<std::uint32_t>(hr));
  for (const auto& k : kKnown)
    if (k.hr == hr) return std::string(k.text) + " (" + code + ")";
  return std::string(hr < 0 ? "failure" : "success") + " (" + code + ")";
}

}  // namespace ovl

struct ovl_trace_client {
  ovl::TraceClient c;
};

namespace {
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

size_t ovl_trace_describe(int32_t hr, char* buf, size_t size) {
  std::string t = ovl::describeResult(hr);
  if (buf && size) {
    size_t n = t.size() < size - 1 ? t.size() : size - 1;
    t.copy(buf, n);
    buf[n] = 0;
  }
  return t.size();
}

}  // extern "C"
