// Listening sockets a service manager hands over when it starts the program: descriptors from 3 on,
// their number in LISTEN_FDS and the pid they are meant for in LISTEN_PID.
#pragma once
#include <string>

namespace ovl::platform {

// Takes the sockets handed to this process, once: they become close-on-exec and the variables are
// removed, so that no program started from here takes them for its own. Sockets meant for another
// pid are left alone. Call it while this is the only thread. Returns how many were taken.
int takeHandedSockets();

// A new close-on-exec descriptor of the handed socket that is a listening Unix stream socket bound
// at path, or -1 when none is. The handed descriptor itself stays open with the process, so a socket
// given back (closed) can be had again.
int handedListeningSocket(const std::string& path);

}  // namespace ovl::platform
