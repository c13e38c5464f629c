// A Windows condition variable used together with a `Lock`.
//
// Waiters may wake without a signal: they re-check their condition in a loop
// while holding the lock.

#ifndef BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
#define BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_

#include <windows.h>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

class ConditionVariable {
 public:
  constexpr ConditionVariable() = default;

  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Wakes one waiter.
  void Signal() { ::WakeConditionVariable(&condition_variable_); }
  // Wakes every waiter.
  void Broadcast() { ::WakeAllConditionVariable(&condition_variable_); }

  // Releases `lock` (held by the caller) while waiting, and holds it again on
  // return.
  void Wait(Lock& lock);
  // The same for at most `max_time`; false when the time ran out. A positive
  // time never times out early.
  bool TimedWait(Lock& lock, Duration max_time);

 private:
  CONDITION_VARIABLE condition_variable_ = CONDITION_VARIABLE_INIT;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
