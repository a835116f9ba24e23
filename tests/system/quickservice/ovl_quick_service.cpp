// The real service module with the scheduler's timings shortened, for the cases that watch the exit
// rule end the service, and with smaller engine queues for the cases that fill them. Otherwise what
// OVLService is.
//
// Without OVL_TEST_PERIOD_SECOND_US: post and drop rounds of a second and an exit budget of
// OVL_TEST_EXIT_BUDGET seconds (10 by default). With it: every period and the budget keep the
// service's own values, but a second of the periods lasts that many microseconds on the timers, so
// ten hours of rounds pass in seconds (OVL_TEST_EXIT_BUDGET still overrides the budget).
//
// OVL_TEST_LOOPBACK_IDLE_MS shortens the loopback port's time-out for connections that send no
// message. OVL_TEST_QUEUE_ROWS bounds each worker queue to that many rows, OVL_TEST_FULL_WAIT_MS is how long
// a trace call waits for room in a full one, OVL_TEST_MESSAGE_QUEUE how many loopback messages wait
// at most before the log server stops reading.
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "logserver/Server.h"
#include "service/ServiceModule.h"
#include "upload/OvScheduler.h"

namespace {
// The variable's positive value, or 0 when it is unset or not one.
long long fromEnv(const char* name) {
  const char* text = std::getenv(name);
  return text ? std::max(0LL, std::atoll(text)) : 0;
}
}  // namespace

int main(int argc, char** argv) {
  const char* budget = std::getenv("OVL_TEST_EXIT_BUDGET");
  const char* second = std::getenv("OVL_TEST_PERIOD_SECOND_US");
  if (const char* idle = std::getenv("OVL_TEST_LOOPBACK_IDLE_MS")) {
    ZEL::ServerSettings loopback = ZEL::defaultServerSettings();
    loopback.idleTimeout = std::chrono::milliseconds(std::max(1LL, std::atoll(idle)));
    ZEL::setDefaultServerSettings(loopback);
  }
  ZEL::OvDataFilter::Settings engine;
  if (long long rows = fromEnv("OVL_TEST_QUEUE_ROWS")) engine.process.maxQueuedRows = static_cast<std::size_t>(rows);
  if (long long ms = fromEnv("OVL_TEST_FULL_WAIT_MS")) engine.process.fullQueueWait = std::chrono::milliseconds(ms);
  if (long long n = fromEnv("OVL_TEST_MESSAGE_QUEUE")) engine.messageQueueMax = static_cast<std::size_t>(n);
  return ServiceModule::programMain(
      argc, argv,
      [budget, second](std::function<void()> requestExit) {
        ZEL::SchedulerSettings s = uploadSchedulerSettings(std::move(requestExit));
        if (second) {
          s.periodSecond = std::chrono::microseconds(std::max(1LL, std::atoll(second)));
          if (budget) s.exitBudget = std::atoll(budget);
        } else {
          s.postPeriod = s.minPostPeriod = s.dropPeriod = 1;
          s.exitBudget = budget ? std::atoll(budget) : 10;
        }
        return std::make_unique<ZEL::OvScheduler>(std::move(s));
      },
      [engine] { return makeDataFilterEngine(engine); });
}
