// What ovlctl reads of the service control manager beside the Windows calls, from the system's.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/core/windef.h"

namespace ovl::scm {

// The service's configuration as the service control manager tells it.
struct ServiceConfig {
  std::string name;
  DWORD type = 0;
  DWORD start = 0;
  DWORD errorControl = 0;
  std::string imagePath;
  std::vector<std::string> dependencies;
  std::string displayName;
  std::string objectName;
  std::string description;
  std::string systemdUnit;  // never set here
};
std::optional<ServiceConfig> readServiceConfig(const std::string& name);
// No systemd on Windows: refused.
bool setSystemdUnit(const std::string& name, const std::string& unit);
const char* stateName(DWORD state);
const char* startTypeName(DWORD start);
// No output file: the service control manager keeps none.
std::string outputPath(const std::string& name);
struct ServiceProcess {
  int pid = 0;
  long long since = 0;
};
std::optional<ServiceProcess> runningProcess(const std::string& name);

}  // namespace ovl::scm
