#include "platform/scm/servicedb.h"

#include "platform/core/utf.h"
#include "platform/core/wide.h"
#include "platform/scm/winsvc.h"
#include "platform/win/core/process.h"

namespace ovl::scm {

namespace {

struct Handle {
  SC_HANDLE h = nullptr;
  explicit Handle(SC_HANDLE x) : h(x) {}
  ~Handle() {
    if (h) CloseServiceHandle(h);
  }
};

std::string narrow(const wchar_t* s) { return s ? platform::utf16ToUtf8(platform::units(s)) : std::string(); }

// The service opened for querying, or null.
SC_HANDLE openForQuery(const Handle& manager, const std::string& name) {
  if (!manager.h) return nullptr;
  const std::u16string wide = platform::utf8ToUtf16(name);
  return OpenServiceW(manager.h, platform::wide(wide), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
}

}  // namespace

std::optional<ServiceConfig> readServiceConfig(const std::string& name) {
  Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  Handle service(openForQuery(manager, name));
  if (!service.h) return std::nullopt;
  DWORD size = 0;
  QueryServiceConfigW(service.h, nullptr, 0, &size);
  std::vector<BYTE> buf(size ? size : 1);
  auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(service.h, q, size, &size)) return std::nullopt;
  ServiceConfig c;
  c.name = name;
  c.type = q->dwServiceType;
  c.start = q->dwStartType;
  c.errorControl = q->dwErrorControl;
  c.imagePath = narrow(q->lpBinaryPathName);
  for (const wchar_t* d = q->lpDependencies; d && *d; d += wcslen(d) + 1) c.dependencies.push_back(narrow(d));
  c.displayName = narrow(q->lpDisplayName);
  c.objectName = narrow(q->lpServiceStartName);
  size = 0;
  QueryServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &size);
  if (size) {
    std::vector<BYTE> d(size);
    if (QueryServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, d.data(), size, &size))
      c.description = narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data())->lpDescription);
  }
  return c;
}

bool setSystemdUnit(const std::string&, const std::string&) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return false;
}

std::string outputPath(const std::string&) { return {}; }

std::optional<ServiceProcess> runningProcess(const std::string& name) {
  Handle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  Handle service(openForQuery(manager, name));
  if (!service.h) return std::nullopt;
  SERVICE_STATUS_PROCESS st{};
  DWORD size = 0;
  if (!QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &size) ||
      st.dwCurrentState == SERVICE_STOPPED || st.dwProcessId == 0)
    return std::nullopt;
  ServiceProcess p;
  p.pid = static_cast<int>(st.dwProcessId);
  p.since = platform::win::processStartTime(st.dwProcessId);
  return p;
}

}  // namespace ovl::scm
