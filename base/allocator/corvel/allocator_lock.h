// The allocator's own lock: exclusive, spinning briefly with growing pauses
// before it blocks.
//
// Allocator critical sections are a few dozen instructions, so a short spin
// usually wins over a trip through the kernel. The lock is one word taken
// with atomic operations; only a thread that gives up spinning parks, on a
// slim reader/writer lock and condition variable, and only a release that
// finds parked threads wakes one. An uncontended acquire and release are two
// atomic instructions and no call, where a bare SRW lock costs two calls
// (and, under Wine, a wake-up scan on every release).
//
// Constant-initialised, with no constructor to run: the allocator serves the
// C runtime's own start-up.

#ifndef BASE_ALLOCATOR_CORVEL_ALLOCATOR_LOCK_H_
#define BASE_ALLOCATOR_CORVEL_ALLOCATOR_LOCK_H_

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "base/immediate_crash.h"

namespace base {

// An exclusive lock for the allocator (`AllocatorLock`).
class AllocatorLock {
 public:
  constexpr AllocatorLock() = default;
  AllocatorLock(const AllocatorLock&) = delete;
  AllocatorLock& operator=(const AllocatorLock&) = delete;

  // Takes the lock: one try, then `AcquireSlow`.
  void Acquire() {
    if (TryAcquire()) return;
    AcquireSlow();
  }

  bool TryAcquire() {
    return !(word_.fetch_or(kLockedBit, std::memory_order_acquire) & kLockedBit);
  }

  // Traps when the lock is not held: a path that returns without retaking
  // a lock it dropped would otherwise go unnoticed and break the exclusion.
  void Release() {
    const uint32_t previous = word_.fetch_and(~kLockedBit, std::memory_order_release);
    if (!(previous & kLockedBit)) ImmediateCrash();
    if (previous >= kParkedOne && !(previous & kWakePendingBit)) WakeOne();
  }

 private:
  static constexpr uint32_t kLockedBit = 1;
  // A parked thread has been woken and has not run yet: further releases
  // need not wake another, which spares a wake-up per release while threads
  // are parked.
  static constexpr uint32_t kWakePendingBit = 2;
  // Above those two bits, the word counts the threads in the parking path.
  static constexpr uint32_t kParkedOne = 4;

  // Retries with 1, 2, 4, 8, then 16 pauses between tries until 64 pauses
  // are spent (eight rounds, 79 pauses), then parks until it gets the lock.
  void AcquireSlow();
  void WakeOne();

  std::atomic<uint32_t> word_{0};
  // Guards parking: a thread counts itself in `word_` and tries once more
  // while holding it, and sleeps on `parked_`, which releases it; a waker
  // takes it too, so it cannot signal between a failed try and the sleep.
  SRWLOCK park_lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE parked_ = CONDITION_VARIABLE_INIT;
  // Threads asleep on `parked_`; under `park_lock_`.
  int sleepers_ = 0;
};

// Holds an `AllocatorLock` for its scope.
class AllocatorLockGuard {
 public:
  explicit AllocatorLockGuard(AllocatorLock& lock) : lock_(lock) { lock_.Acquire(); }
  ~AllocatorLockGuard() { lock_.Release(); }
  AllocatorLockGuard(const AllocatorLockGuard&) = delete;
  AllocatorLockGuard& operator=(const AllocatorLockGuard&) = delete;

 private:
  AllocatorLock& lock_;
};

// Releases a held `AllocatorLock` for its scope and takes it back at the end:
// for system calls that must not run under the lock.
class AllocatorLockUnguard {
 public:
  explicit AllocatorLockUnguard(AllocatorLock& lock) : lock_(lock) { lock_.Release(); }
  ~AllocatorLockUnguard() { lock_.Acquire(); }
  AllocatorLockUnguard(const AllocatorLockUnguard&) = delete;
  AllocatorLockUnguard& operator=(const AllocatorLockUnguard&) = delete;

 private:
  AllocatorLock& lock_;
};

}  // namespace base

#endif  // BASE_ALLOCATOR_CORVEL_ALLOCATOR_LOCK_H_
