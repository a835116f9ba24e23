// The real service module with the scheduler's timings shortened, for the cases that watch the exit
// rule end the service. Otherwise what OVLService is.
//
// Without OVL_TEST_PERIOD_SECOND_US: post and drop rounds of a second and an exit budget of
// OVL_TEST_EXIT_BUDGET seconds (10 by default). With it: every period and the budget keep the
// service's own values, but a second of the periods lasts that many microseconds on the timers, so
// ten hours of rounds pass in seconds (OVL_TEST_EXIT_BUDGET still overrides the budget).
//
// OVL_TEST_LOOPBACK_IDLE_MS shortens the loopback port's time-out for connections that send no
// message.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "logserver/Server.h"
#include "service/ServiceModule.h"
#include "upload/OvScheduler.h"

int main(int argc, char** argv) {
  const char* budget = std::getenv("OVL_TEST_EXIT_BUDGET");
  const char* second = std::getenv("OVL_TEST_PERIOD_SECOND_US");
  if (const char* idle = std::getenv("OVL_TEST_LOOPBACK_IDLE_MS")) {
    ZEL::ServerSettings loopback = ZEL::defaultServerSettings();
    loopback.idleTimeout = std::chrono::milliseconds(std::max(1LL, std::atoll(idle)));
    ZEL::setDefaultServerSettings(loopback);
  }
  return ServiceModule::programMain(argc, argv, [budget, second](std::function<void()> requestExit) {
    ZEL::SchedulerSettings s = uploadSchedulerSettings(std::move(requestExit));
    if (second) {
      s.periodSecond = std::chrono::microseconds(std::max(1LL, std::atoll(second)));
      if (budget) s.exitBudget = std::atoll(budget);
    } else {
      s.postPeriod = s.minPostPeriod = s.dropPeriod = 1;
      s.exitBudget = budget ? std::atoll(budget) : 10;
    }
    return std::make_unique<ZEL::OvScheduler>(std::move(s));
  });
}
