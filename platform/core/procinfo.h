// What the kernel tells of processes: when one started, and who holds a listening Unix socket.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ovl::platform {

// The start of the process in clock ticks after boot (field 22 of /proc/PID/stat); nullopt when it
// is gone or a zombie. With the pid it names one process for as long as that process lives.
std::optional<unsigned long long> processStartTicks(pid_t pid);
// Such a start in seconds since 1970; 0 when the boot time cannot be read.
long long startTicksToTime(unsigned long long ticks);

// The processes holding a listening Unix stream socket bound at path, as /proc shows them: the
// sockets of another user's processes are seen by root only. Nothing is connected, so a server
// started on demand at its socket is not started by asking.
std::vector<pid_t> unixListenerHolders(const std::string& path);

}  // namespace ovl::platform
