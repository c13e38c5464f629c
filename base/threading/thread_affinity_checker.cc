#include "base/threading/thread_affinity_checker.h"

#include <windows.h>

#include "base/task/current_task_runner.h"
#include "base/threading/thread_local_slot.h"

namespace base {

// The caller's identities are read before the checker's lock is taken: a
// first read may claim a thread-local slot, which takes the slot table's
// lock.

ThreadAffinityChecker::ThreadAffinityChecker() {
  const TaskStamp task = TaskStamp::GetForCurrentThread();
  const SequenceStamp sequence = SequenceStamp::GetForCurrentThread();
  LockScope lock(lock_);
  BindIfUnbound(::GetCurrentThreadId(), task, sequence);
}

void ThreadAffinityChecker::BindIfUnbound(uint32_t thread_id, TaskStamp task,
                                          SequenceStamp sequence) {
  if (bound_thread_id_ != 0) return;
  bound_thread_id_ = thread_id;
  bound_task_ = task;
  bound_sequence_ = sequence;
}

bool ThreadAffinityChecker::IsOnBoundThread() {
  const uint32_t thread_id = ::GetCurrentThreadId();
  // An ending thread has no readable stamps: only its id counts.
  if (ThreadLocalSlotsTornDown()) {
    LockScope lock(lock_);
    BindIfUnbound(thread_id, TaskStamp(), SequenceStamp());
    return bound_thread_id_ == thread_id;
  }
  const TaskStamp task = TaskStamp::GetForCurrentThread();
  const SequenceStamp sequence = SequenceStamp::GetForCurrentThread();
  const bool has_thread_runner = HasCurrentThreadTaskRunner();

  LockScope lock(lock_);
  BindIfUnbound(thread_id, task, sequence);
  if (bound_task_.IsValidAndEquals(task)) return true;
  if (bound_sequence_.IsValid() && (bound_sequence_ != sequence || !has_thread_runner)) {
    return false;
  }
  return bound_thread_id_ == thread_id;
}

}  // namespace base
