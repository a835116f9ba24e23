// A lock that spins a little before it sleeps: the system's critical section. Meets BasicLockable and
// Lockable, for std::lock_guard and the like.
#pragma once
#include "platform/core/windef.h"

namespace ovl::platform {

class CriticalSection {
 public:
  CriticalSection() { InitializeCriticalSectionAndSpinCount(&cs_, 4000); }
  ~CriticalSection() { DeleteCriticalSection(&cs_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void lock() { EnterCriticalSection(&cs_); }
  bool try_lock() { return TryEnterCriticalSection(&cs_) != FALSE; }
  void unlock() { LeaveCriticalSection(&cs_); }

 private:
  CRITICAL_SECTION cs_;
};

}  // namespace ovl::platform
