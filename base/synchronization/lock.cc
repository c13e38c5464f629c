#include "base/synchronization/lock.h"

#include "base/debug/activity_tracker.h"

namespace base {

void Lock::AcquireBlocking() {
  // A host's tracker shows a thread stuck here with the lock it waits for.
  LockAcquireActivityScope activity(this);
  ::AcquireSRWLockExclusive(&srw_lock_);
}

}  // namespace base
