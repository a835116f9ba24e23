// Shared inside ovl_com: log lines, apartment state, the server count and the class endpoints.
#pragma once
#include <chrono>
#include <string>

#include "platform/com/combase.h"

namespace ovl::com::detail {

void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// How long to wait without sleeping, given the configured time: none on a machine of fewer than
// four processors, where the thread that looks would keep the one it waits for from running.
std::chrono::microseconds spinTime(unsigned configuredUs);

// True when the calling thread may make COM calls (its own apartment, or the process has an MTA).
bool apartmentReady();

// The registration of a class as the client and the server see it.
struct ClassRegistration {
  bool registered = false;      // HKCR\CLSID\{clsid} exists
  bool perUser = false;         // found under HKCU\Software\Classes
  std::string localServer32;    // its default value, as written
  bool localService = false;    // its AppID holds a LocalService value
  std::string serviceName;      // that value
};
ClassRegistration readClassRegistration(REFCLSID clsid);

// The endpoint folder and socket path of a class.
std::string endpointDir(bool perUser);
std::string endpointPath(REFCLSID clsid, bool perUser);
// Creates the folder with its rights (machine: root-owned 0755; per user: the user's own 0700) and
// checks them; false with a log line when the folder cannot serve.
bool prepareEndpointDir(bool perUser);

// In-process class objects (CLSCTX_INPROC_SERVER), in server.cpp.
IClassFactory* findInprocClass(REFCLSID clsid);  // AddRef'ed, or null

// The client side, in client.cpp.
IUnknown* wrapProxy(REFIID iid, IDispatch* proxy);  // a registered proxy for iid, or null

}  // namespace ovl::com::detail
