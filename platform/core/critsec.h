// A lock that spins a little before it sleeps, as a critical section does: the sections it guards
// are short and entered by many threads, and putting a waiter to sleep and waking it costs far more
// than the section itself. Meets BasicLockable and Lockable, for std::lock_guard and the like.
#pragma once
#include <pthread.h>

namespace ovl::platform {

class CriticalSection {
 public:
  CriticalSection() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~CriticalSection() { pthread_mutex_destroy(&m_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

}  // namespace ovl::platform
