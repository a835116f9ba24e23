// The real service module with the scheduler's timings shortened (post and drop rounds of a second,
// an exit budget of OVL_TEST_EXIT_BUDGET seconds, 10 by default), for the cases that watch the exit
// rule end the service. Otherwise what OVLService is.
#include <cstdlib>

#include "service/ServiceModule.h"
#include "upload/OvScheduler.h"

int main(int argc, char** argv) {
  const char* budget = std::getenv("OVL_TEST_EXIT_BUDGET");
  return ServiceModule::programMain(argc, argv, [budget](std::function<void()> requestExit) {
    ZEL::SchedulerSettings s = uploadSchedulerSettings(std::move(requestExit));
    s.postPeriod = s.minPostPeriod = s.dropPeriod = 1;
    s.exitBudget = budget ? std::atoll(budget) : 10;
    return std::make_unique<ZEL::OvScheduler>(std::move(s));
  });
}
