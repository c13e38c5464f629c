// The foundation's exclusive lock over one Windows slim reader/writer lock
// word, and its scope holder.
//
// A zero-initialised `Lock` is a valid free lock, so locks can live in static
// storage without running a constructor. The lock is not recursive: taking it
// again on the thread that holds it deadlocks.

#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include <windows.h>

namespace base {

class ConditionVariable;

class Lock {
 public:
  constexpr Lock() = default;

  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // The uncontended path is one inline try; waiting lives out of line so the
  // many call sites stay short. A word that is visibly non-zero (held, or
  // with waiters) skips the try: a failed try still writes the contended
  // cache line, which slows down every other thread fighting for the lock.
  void Acquire() {
    if (__atomic_load_n(&srw_lock_.Ptr, __ATOMIC_RELAXED) != nullptr ||
        !::TryAcquireSRWLockExclusive(&srw_lock_)) {
      AcquireBlocking();
    }
  }
  void Release() { ::ReleaseSRWLockExclusive(&srw_lock_); }
  // Takes the lock only when it is free at once.
  bool Try() { return ::TryAcquireSRWLockExclusive(&srw_lock_) != 0; }

 private:
  friend class ConditionVariable;

  void AcquireBlocking();

  SRWLOCK srw_lock_ = SRWLOCK_INIT;
};

// Holds a `Lock` for the lifetime of the scope.
class LockScope {
 public:
  explicit LockScope(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  ~LockScope() { lock_.Release(); }

  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  Lock& lock_;
};

// The name callers know from elsewhere.
using AutoLock = LockScope;

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_LOCK_H_
