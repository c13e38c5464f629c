#include "base/synchronization/lock.h"

namespace base {

// Would record the wait on the thread's activity stack; no activity tracker
// exists in this library, so the blocking path is the plain acquisition.
void Lock::AcquireBlocking() { ::AcquireSRWLockExclusive(&srw_lock_); }

}  // namespace base
