// OVLService: the usage-statistics service and the COM local server of the class Ovalith.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/com/combase.h"
#include "platform/core/utf.h"
#include "service/ServiceModule.h"
#include "service/log/servicelog.h"

namespace {
void comLog(int level, const char* text) { writeLog(level, "%s", text); }
}  // namespace

int main(int argc, char** argv) {
  ovl::com::setLogHook(comLog);
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  int status = 0;
  bool quickExit = false;
  {
    ServiceModule module;
    status = module.winMain(ovl::platform::utf8ToUtf16(commandLine));
    quickExit = module.engineLeftRunning();
  }
  if (quickExit) {
    // The engine's threads end with the process, not under its static destructors.
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}
