// What ovlctl and the tests read of the service control manager beside the Windows calls.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/core/windef.h"

namespace ovl::scm {

// The service database entry, as the registry holds it.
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
  // The systemd unit that runs the service, when systemd manages it: starts go through systemctl.
  std::string systemdUnit;
};
std::optional<ServiceConfig> readServiceConfig(const std::string& name);

// Records (or, with an empty unit, forgets) the systemd unit that runs the service. A unit name is
// letters, digits and "@._-" ending in ".service"; anything else is refused with ERROR_INVALID_NAME.
bool setSystemdUnit(const std::string& name, const std::string& unit);
bool validSystemdUnit(const std::string& unit);

// The systemctl that starts a systemd-managed service: OVL_SYSTEMCTL when it names a root-owned
// program that nobody else can change (nor its folder), else the system's own; empty when none.
std::string systemctlPath();

// "STOPPED", "START_PENDING", "RUNNING", "STOP_PENDING", ... ("UNKNOWN" for other numbers).
const char* stateName(DWORD state);
const char* startTypeName(DWORD start);

// The machine state folder's files of a service: its status record, its journal of state changes
// ("pid N STATE exit N" lines) and the output of a started service.
std::string statusRecordPath(const std::string& name);
std::string journalPath(const std::string& name);
std::string outputPath(const std::string& name);

// The process of a running service: its pid and when it started (seconds since 1970); nullopt
// when the service is not running (no record, or its process is gone).
struct ServiceProcess {
  int pid = 0;
  long long since = 0;
};
std::optional<ServiceProcess> runningProcess(const std::string& name);

// Splits an ImagePath into the program and its arguments (a quoted program may hold blanks).
std::vector<std::string> splitCommandLine(const std::string& imagePath);

}  // namespace ovl::scm
