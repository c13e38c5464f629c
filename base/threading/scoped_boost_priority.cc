/*
 * Raises the thread's type only when it is below the target, and keeps the old type so that the
 * destructor restores exactly that.
 */
#include "base/threading/scoped_boost_priority.h"

namespace base {

ScopedBoostPriority::ScopedBoostPriority(ThreadType target) {
  const ThreadType current = PlatformThread::GetCurrentThreadType();
  if (current >= target) return;
  original_ = current;
  PlatformThread::SetCurrentThreadType(target);
}

ScopedBoostPriority::~ScopedBoostPriority() {
  if (original_.has_value()) PlatformThread::SetCurrentThreadType(*original_);
}

}  // namespace base
