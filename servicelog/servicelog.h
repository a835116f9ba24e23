// The service log "zel_log.txt" in the data folder, and the data folder itself.
#pragma once
#include <string>

#include "platform/core/linelimit.h"

// Level 1 is never written; 2 information, 3 warning, 4 error, 5 fatal. Each call site writes its
// first 100 lines of a minute in full; the rest are counted and said once the minute is over, as
// "(N more like this in the last minute)". The file is turned over to "zel_log.txt.1" before it would
// pass 512 KiB.
void writeLogAt(ovl::platform::LogSite site, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
#define writeLog(level, ...) writeLogAt(::ovl::platform::LogSite{__FILE__, __LINE__}, level, __VA_ARGS__)

// Has every entry written so far reach the disk; entries of level 4 and above are synced as they are
// written, the rest at a stop.
void syncServiceLog();
// Deletes the log file when it has grown to 512 KiB or more; called at start-up only.
void checkLogSize();

// The data folder ("<common app data>/Tavrin/ZEL/3.0", or a fallback), without a trailing "/".
std::string getDataFolder();
// The data folder the service would take, looked for as it looks (the common folder, then the
// APPDATA and TEMP fallbacks of this process's environment) but creating and logging nothing; empty
// when none of them exists and could serve.
std::string findDataFolder();
// The data folder's first choice, "<common app data>/Tavrin/ZEL/3.0", whether it exists or not.
std::string primaryDataFolder();
