// A clock for OvDatabase::SetClock: the machine's, moved by the case. The wall clock alone moves
// (the clock was set) or both clocks move (a suspend), at one moment for both.
#pragma once
#include <cstdint>
#include <mutex>

#include "store/Clock.h"

namespace ovltest {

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

}  // namespace ovltest
