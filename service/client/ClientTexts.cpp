#include "service/client/ClientTexts.h"

#include "platform/com/comerror.h"

namespace ovl::client {

const char* systemResultText(HRESULT hr) {
  switch (hr) {
    case REGDB_E_CLASSNOTREG:
      return "the service is not registered where this process looks (OVL_ROOT; unset for the installed service); "
             "installed: start it once, systemctl start ovlservice; in a build tree: OVLService /RegServer (or "
             "/RegServerPerUser), never where the service is installed, which it would stop and unregister";
    case CO_E_SERVER_EXEC_FAILURE:
      return "the service could not be started (installed: only root or systemd starts it, systemctl start "
             "ovlservice; OVL_CLIENT_LOG=stderr or a log callback says why)";
    case E_ACCESSDENIED: return "access denied: the service's endpoint is not the service's own";
    default: return nullptr;
  }
}

// The COM stand-in's activation says why it failed.
bool comLogsConnectFailures() { return true; }

}  // namespace ovl::client
