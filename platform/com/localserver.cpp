/*
 * Finds a class's running server by asking which processes hold the listener on its socket path,
 * then looks up that process's start time.
 */
#include "platform/com/localserver.h"

#include <string>

#include "platform/com/combase.h"
#include "platform/core/knownfolders.h"
#include "platform/core/procinfo.h"

namespace ovl::com {

std::optional<RunningServer> runningLocalServer(REFCLSID clsid, int exceptPid) {
  const std::string name = formatGuid(clsid) + ".sock";
  int pid = 0;
  for (const std::string& dir : {platform::comEndpointDir(), userComEndpointDir()}) {
    for (pid_t holder : platform::unixListenerHolders(dir + "/" + name)) {
      // systemd holds the listener of a socket unit; the service holds its own.
      if (holder != 1 && holder != exceptPid) pid = holder;
    }
    // A holder in the machine-wide folder wins; the per-user folder is searched only when the
    // first yields none.
    if (pid) break;
  }
  if (!pid) return std::nullopt;
  const auto ticks = platform::processStartTicks(pid);
  return RunningServer{pid, ticks ? platform::startTicksToTime(*ticks) : 0};
}

}  // namespace ovl::com
