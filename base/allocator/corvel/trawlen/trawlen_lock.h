// The scanner's mutex and condition variable: a slim reader/writer lock
// taken exclusively, which neither allocates nor needs construction.

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_LOCK_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_LOCK_H_

#include <windows.h>

#include <cstdint>

namespace base::corvel {

class TrawlenMutex {
 public:
  constexpr TrawlenMutex() = default;
  TrawlenMutex(const TrawlenMutex&) = delete;
  TrawlenMutex& operator=(const TrawlenMutex&) = delete;

  void Acquire() { ::AcquireSRWLockExclusive(&lock_); }
  void Release() { ::ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK* native() { return &lock_; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class TrawlenMutexGuard {
 public:
  explicit TrawlenMutexGuard(TrawlenMutex& mutex) : mutex_(mutex) { mutex_.Acquire(); }
  ~TrawlenMutexGuard() { mutex_.Release(); }
  TrawlenMutexGuard(const TrawlenMutexGuard&) = delete;
  TrawlenMutexGuard& operator=(const TrawlenMutexGuard&) = delete;

 private:
  TrawlenMutex& mutex_;
};

class TrawlenConditionVariable {
 public:
  constexpr TrawlenConditionVariable() = default;
  TrawlenConditionVariable(const TrawlenConditionVariable&) = delete;
  TrawlenConditionVariable& operator=(const TrawlenConditionVariable&) = delete;

  // Waits with `mutex` held; it is released while waiting. False on timeout.
  bool Wait(TrawlenMutex& mutex, uint32_t milliseconds = INFINITE) {
    return ::SleepConditionVariableSRW(&cv_, mutex.native(), milliseconds, 0);
  }
  void Signal() { ::WakeConditionVariable(&cv_); }
  void Broadcast() { ::WakeAllConditionVariable(&cv_); }

 private:
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_LOCK_H_
