// The real service module with the scheduler's timings shortened (post and drop rounds of a second,
// an exit budget of OVL_TEST_EXIT_BUDGET seconds, 10 by default), for the cases that watch the exit
// rule end the service. Otherwise what OVLService is.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/com/combase.h"
#include "platform/core/utf.h"
#include "service/ServiceModule.h"
#include "service/log/servicelog.h"
#include "upload/OvScheduler.h"

int main(int argc, char** argv) {
  ovl::com::setLogHook([](int level, const char* text) { writeLog(level, "%s", text); });
  std::string commandLine;
  for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
  const char* budget = std::getenv("OVL_TEST_EXIT_BUDGET");
  int status = 0;
  bool quickExit = false;
  {
    ServiceModule module;
    module.setSchedulerFactory([&](std::function<void()> requestExit) {
      ZEL::SchedulerSettings s = uploadSchedulerSettings(std::move(requestExit));
      s.postPeriod = s.minPostPeriod = s.dropPeriod = 1;
      s.exitBudget = budget ? std::atoll(budget) : 10;
      return std::make_unique<ZEL::OvScheduler>(std::move(s));
    });
    status = module.winMain(ovl::platform::utf8ToUtf16(commandLine));
    quickExit = module.engineLeftRunning();
  }
  if (quickExit) {
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}
