/*
 * Waits on a Windows condition variable tied to a `Lock`'s SRW word, reports the wait as a
 * blocking call, and uses the shared deadline loop to resume timed-out pieces of long waits.
 */
#include "base/synchronization/condition_variable.h"

#include "base/check.h"
#include "base/location/code_location.h"
#include "base/synchronization/wait_timeout.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {

void ConditionVariable::Wait(Lock& lock) { TimedWait(lock, Duration::Max()); }

bool ConditionVariable::TimedWait(Lock& lock, Duration max_time) {
  ScopedBlockingCallWithBaseSyncPrimitives blocking(FROM_HERE, BlockingKind::kMayBlock);
  return internal::WaitWithDeadline(
      max_time,
      [&](uint32_t timeout_ms) {
        // Flags 0 waits in exclusive mode, as `Lock` takes the word; any wake, spurious or not,
        // ends the wait with true.
        if (::SleepConditionVariableSRW(&condition_variable_, &lock.srw_lock_, timeout_ms, 0)) {
          return true;
        }
        // Anything but a timeout means the lock word is broken.
        CHECK(::GetLastError() == ERROR_TIMEOUT);
        return false;
      },
      &MonotonicTime::NowFromClock);
}

}  // namespace base
