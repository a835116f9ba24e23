// The message-center client's own log: "bxn_<client id>_log.txt" in "<common app data>/Tavrin/BXN/2.0"
// (or under APPDATA, then TEMP). Entries are two lines, a header with the level and the local time,
// then the message, as in the service log.
#pragma once
#include <string>

#include "platform/core/linelimit.h"

namespace BXNClient {

// Sets the process-wide file name; a file already open stays open.
void setMsgLogName(const std::string& clientId);
// Deletes the log file when it has reached 512 KiB, unless this process has it open.
void checkMsgLogSize();
// The log folder without a trailing "/"; empty when no usable folder was found.
std::string getMsgLogDir();
// Level 1 is dropped; 2 progress, 3 a failure with a fallback, 4 an error. As in the service log,
// each call site writes its first 100 lines of a minute in full and the rest are counted, said as
// "(N more like this in the last minute)"; the file is turned over to "<name>.1" before it would
// pass 512 KiB.
void writeMsgLogAt(ovl::platform::LogSite site, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
#define writeMsgLog(level, ...) \
  writeMsgLogAt(::ovl::platform::LogSite{__FILE__, __LINE__}, level, __VA_ARGS__)

// The file name for a client id: path separators never reach it.
std::string msgLogFileName(const std::string& clientId);
// The full path of the log file, empty while no folder is known.
std::string msgLogPath();
// Entries go to sink instead of the file while one is set (null: the file again). For programs that
// embed the library in a log of their own, and for the fuzzer.
using MsgLogSink = void (*)(int level, const char* entry);
void setMsgLogSink(MsgLogSink sink);
// Tests: closes the file and forgets the folder, the name and what the repeat limit counted.
void resetMsgLogForTest();
// Tests: other limits for the repeat limit (a smaller allowance, a clock the test moves).
void setMsgLogLimitsForTest(const ovl::platform::LineLimits& limits);

}  // namespace BXNClient
