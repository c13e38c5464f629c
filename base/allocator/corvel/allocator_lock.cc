#include "base/allocator/corvel/allocator_lock.h"

namespace base {

void AllocatorLock::AcquireSlow() {
  constexpr int kMaxPausesPerRound = 16;
  constexpr int kSpinBudget = 64;
  int pauses = 1;
  int spent = 0;
  do {
    if (TryAcquire()) return;
    for (int i = 0; i < pauses; ++i) __builtin_ia32_pause();
    spent += pauses;
    pauses = pauses * 2 < kMaxPausesPerRound ? pauses * 2 : kMaxPausesPerRound;
  } while (spent < kSpinBudget);

  // Park. Counting in and trying once more under `park_lock_` closes the gap
  // a release could slip through: a release after the failed try sees the
  // count and wakes this thread, as it can signal only once this one sleeps.
  AcquireSRWLockExclusive(&park_lock_);
  word_.fetch_add(kParkedOne, std::memory_order_relaxed);
  while (!TryAcquire()) {
    ++sleepers_;
    SleepConditionVariableSRW(&parked_, &park_lock_, INFINITE, 0);
    --sleepers_;
    // This thread runs again: the next release may wake another.
    word_.fetch_and(~kWakePendingBit, std::memory_order_relaxed);
  }
  word_.fetch_sub(kParkedOne, std::memory_order_relaxed);
  ReleaseSRWLockExclusive(&park_lock_);
}

void AllocatorLock::WakeOne() {
  // One waker at a time: the one that sets the pending bit.
  uint32_t word = word_.load(std::memory_order_relaxed);
  do {
    if (word < kParkedOne || (word & kWakePendingBit)) return;
  } while (!word_.compare_exchange_weak(word, word | kWakePendingBit, std::memory_order_relaxed));

  AcquireSRWLockExclusive(&park_lock_);
  if (sleepers_ > 0) {
    WakeConditionVariable(&parked_);
  } else {
    // Every counted thread got the lock and left meanwhile (a counted
    // thread that is not asleep holds `park_lock_`): nobody to wake.
    word_.fetch_and(~kWakePendingBit, std::memory_order_relaxed);
  }
  ReleaseSRWLockExclusive(&park_lock_);
}

}  // namespace base
