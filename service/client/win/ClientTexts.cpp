#include "service/client/ClientTexts.h"

#include "platform/com/comerror.h"

namespace ovl::client {

const char* systemResultText(HRESULT hr) {
  switch (hr) {
    case REGDB_E_CLASSNOTREG:
      return "the service is not registered: as an administrator, OVLService.exe /Service installs it (or "
             "OVLService.exe /RegServerPerUser registers the plain local server for this user alone)";
    case CO_E_SERVER_EXEC_FAILURE:
      return "the service could not be started (sc query OVLService shows its state; as an administrator, sc start "
             "OVLService starts it)";
    case E_ACCESSDENIED: return "access denied: this user may not start or call the service";
    default: return nullptr;
  }
}

// The system's COM writes nothing of its own.
bool comLogsConnectFailures() { return false; }

}  // namespace ovl::client
