// The running plain local server of a class: the process that activation started to serve it
// outside the service, found without connecting to anything, so that asking starts nothing.
#pragma once
#include <optional>

#include "platform/com/guid.h"

namespace ovl::com {

struct RunningServer {
  int pid = 0;
  long long since = 0;  // its start, seconds since 1970; 0 when it cannot be read
};

// The process serving clsid as a plain local server, other than exceptPid (the service, which
// serves the class too), or nullopt when none runs. On Unix it holds the listener of the class's
// endpoint (as /proc shows them: another user's only to root); on Windows it is a process of the
// program that the class's LocalServer32 names, machine-wide or the caller's own.
std::optional<RunningServer> runningLocalServer(REFCLSID clsid, int exceptPid);

}  // namespace ovl::com
