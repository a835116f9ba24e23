// A clock a case can move: the machine's clocks plus offsets, in place of the database's clock for
// as long as a ClockInPlace lives.
#pragma once
#include <cstdint>
#include <mutex>

#include "store/Clock.h"
#include "store/OvDatabase.h"

namespace ovltest {

// The wall clock moved (set) or both clocks moved (a suspend), at one moment for both.
class TestClock : public ZEL::Clock {
 public:
  Reading read() const override {
    Reading r = ZEL::Clock::system().read();
    std::lock_guard<std::mutex> g(lock_);
    r.wallMs += wallOffset_;
    r.bootMs += bootOffset_;
    return r;
  }
  void setForward(std::int64_t ms) {
    std::lock_guard<std::mutex> g(lock_);
    wallOffset_ += ms;
  }
  void suspend(std::int64_t ms) {
    std::lock_guard<std::mutex> g(lock_);
    wallOffset_ += ms;
    bootOffset_ += ms;
  }

 private:
  mutable std::mutex lock_;
  std::int64_t wallOffset_ = 0, bootOffset_ = 0;
};

// The database reads the test clock until the end of the scope, the machine's again after it.
class ClockInPlace {
 public:
  ClockInPlace(ZEL::OvDatabase& db, const ZEL::Clock& clock) : db_(db) { db_.SetClock(&clock); }
  ~ClockInPlace() { db_.SetClock(nullptr); }
  ClockInPlace(const ClockInPlace&) = delete;
  ClockInPlace& operator=(const ClockInPlace&) = delete;

 private:
  ZEL::OvDatabase& db_;
};

}  // namespace ovltest
