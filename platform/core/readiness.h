// What a long-running program tells of itself: its process id, and that it is ready to the service
// manager that started it.
#pragma once

namespace ovl::platform {

unsigned long currentProcessId();

// Tells the service manager that started the program as a notifying service (systemd's
// Type=notify, through NOTIFY_SOCKET) that it is ready; nothing when no such manager started it.
void notifyServiceReady();

}  // namespace ovl::platform
