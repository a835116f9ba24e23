// The service log "zel_log.txt" in the data folder, and the data folder itself.
#pragma once
#include <string>

// Level 1 is never written; 2 information, 3 warning, 4 error, 5 fatal.
void writeLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Deletes the log file when it has grown to 512 KiB or more; called at start-up only.
void checkLogSize();

// The data folder ("<common app data>/Tavrin/ZEL/3.0", or a fallback), without a trailing "/".
std::string getDataFolder();
