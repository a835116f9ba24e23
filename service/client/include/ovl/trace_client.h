// The trace client: an application's side of the usage-statistics service's class "ZEL.Ovalith.1".
// It finds the service through its registration, starts it when it is not running, and carries
// each call to it. Every call answers an HRESULT (0 S_OK, 1 S_FALSE when the service's engine is
// not running, negative on failure); a handle the service never gave is accepted and dropped.
//
//   ovl::TraceClient client;
//   std::int32_t handle = 0;
//   if (client.connect() == 0 && client.initService("MyApp", "1.0", &handle) == 0) {
//     client.logAppEvent(handle, 3);                     // 3 the application started, 4 it stops
//     client.logAppAction(handle, "open", "file.txt");
//   }
#pragma once
#include <cstdint>
#include <memory>
#include <string>

// On Windows the calls are those of ovlclient.dll (its import library libovlclient.dll.a); the
// library's own build defines OVL_CLIENT_BUILD.
#if defined(_WIN32) && defined(OVL_CLIENT_BUILD)
#define OVL_CLIENT_API __declspec(dllexport)
#elif defined(_WIN32)
#define OVL_CLIENT_API __declspec(dllimport)
#else
#define OVL_CLIENT_API __attribute__((visibility("default")))
#endif

namespace ovl {

// What a report call answers when the service's queue stayed full for as long as the service waits
// for room (10 s): the report was not taken; send it again later (RPC_E_SERVERCALL_RETRYLATER).
constexpr std::int32_t kServiceBusy = static_cast<std::int32_t>(0x8001010Au);

// Whether the service's APP strategy collects an application (queryCollection).
enum class Collection : std::int32_t {
  NotCollected = 0,  // its reports are answered S_OK and dropped
  Collected = 1,
  // The service has had no APP strategy since it started (the statistics server has not answered
  // yet): meanwhile it keeps to the strategy of its last run, or collects every application.
  Unknown = 2,
};

class OVL_CLIENT_API TraceClient {
 public:
  // The thread that makes the client joins the process's multithreaded apartment for the client's
  // life; a client may then be called from any thread, also from several at once.
  TraceClient();
  ~TraceClient();
  TraceClient(const TraceClient&) = delete;
  TraceClient& operator=(const TraceClient&) = delete;

  // Connects to the service (starting it through its registration when needed). Calls before a
  // successful connect answer RPC_E_DISCONNECTED.
  std::int32_t connect();
  void disconnect();
  bool connected() const;

  // Texts are UTF-8. initService writes the application's handle on success.
  std::int32_t initService(const std::string& appName, const std::string& appVersion, std::int32_t* handle);
  std::int32_t logAppEvent(std::int32_t handle, std::int32_t event);
  std::int32_t logAppAction(std::int32_t handle, const std::string& name, const std::string& data);
  std::int32_t logAppActionCount(std::int32_t handle, const std::string& name, std::int32_t count);
  std::int32_t logAppTrace(std::int32_t handle, const std::string& data);
  std::int32_t notifyAppHB(std::int32_t handle);
  std::int32_t getAppFilter(std::int32_t handle, std::string* data, std::int32_t* result);

  // Whether the service collects the reports of the application of that name (as given to
  // initService). S_OK with the answer; S_FALSE (Unknown) while the engine is not running;
  // DISP_E_MEMBERNOTFOUND (0x80020003) from a service older than this library.
  std::int32_t queryCollection(const std::string& appName, Collection* state);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A short English text for an HRESULT such as connect() answers ("class not registered").
OVL_CLIENT_API std::string describeResult(std::int32_t hr);

// The library writes nothing to the application's standard streams. What it has to say (level 2
// information, 3 warning, 4 error; e.g. why a connect failed) goes to the callback set here, on the
// thread that met it, or, without one, to standard error when OVL_CLIENT_LOG=stderr, else nowhere.
// Null removes the callback. The text is valid for the call only.
using LogCallback = void (*)(int level, const char* text, void* context);
OVL_CLIENT_API void setLogCallback(LogCallback callback, void* context = nullptr);

}  // namespace ovl
