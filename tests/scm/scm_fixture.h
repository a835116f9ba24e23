// Helpers of the service control manager tests: opening, creating and reading back services.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/core/utf.h"
#include "platform/registry/registry.h"
#include "platform/scm/servicedb.h"
#include "platform/scm/winsvc.h"
#include "tests/harness/ovltest.h"

namespace scmtest {

// Supplies the service tests with an owning handle, a shortcut that creates a service, and three
// ways to read one back. The registry readers open the service's key directly, so a test can hold
// the stored bytes against what the service calls report. stateOf asks the manager for the present
// state, while journalStates takes the recorded states of one process from the journal file,
// including those too brief for polling to catch.
inline std::u16string w(const std::string& s) { return ovl::platform::utf8ToUtf16(s); }

// Sole owner of its handle: copying is deleted because two owners would close it twice. The
// fixtures assign h directly, which closes nothing, so h must still be null at that point.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE x) : h(x) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  operator SC_HANDLE() const { return h; }
};

// A raw registry value of a service entry, nullopt when absent.
inline std::optional<std::string> serviceValue(const std::string& name, const char* value, DWORD* type = nullptr) {
  HKEY k = nullptr;
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  DWORD size = 0, t = 0;
  std::optional<std::string> out;
  // The call without a buffer only asks for the size, which the second call needs for its buffer.
  if (RegQueryValueExA(k, value, nullptr, &t, nullptr, &size) == ERROR_SUCCESS) {
    std::string data(size, '\0');
    if (RegQueryValueExA(k, value, nullptr, &t, reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS) {
      // The bytes stay as stored, terminators included, so "Demo display" reads back as 13 bytes.
      data.resize(size);
      out = data;
      if (type) *type = t;
    }
  }
  RegCloseKey(k);
  return out;
}

inline bool serviceKeyExists(const std::string& name) {
  HKEY k = nullptr;
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// Creates NAME with the test service program as its image; returns the handle (all access).
inline SC_HANDLE createTestService(SC_HANDLE scm, const std::string& name, const std::string& args = "") {
  // The quotes keep a program path with spaces in one piece. NAME comes first because the program
  // takes its service name from argv[1].
  std::string image = "\"" + ovltest::bin("scm_test_service") + "\" " + name + (args.empty() ? "" : " " + args);
  return CreateServiceW(scm, w(name).c_str(), w(name).c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, w(image).c_str(), nullptr, nullptr, nullptr,
                        nullptr, nullptr);
}

inline DWORD stateOf(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  // 0 is no service state, so a failed query never matches a state being waited for.
  if (!QueryServiceStatus(svc, &st)) return 0;
  return st.dwCurrentState;
}

// The journal's states of one process, in order.
inline std::vector<std::string> journalStates(const std::string& name, int pid) {
  std::vector<std::string> out;
  std::string text = ovltest::readFile(ovl::scm::journalPath(name));
  // The spaces on both sides keep pid 12 from matching pid 123.
  std::string tag = " pid " + std::to_string(pid) + " ";
  size_t pos = 0;
  while ((pos = text.find(tag, pos)) != std::string::npos) {
    size_t start = pos + tag.size();
    size_t end = text.find(' ', start);
    out.push_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

}  // namespace scmtest
