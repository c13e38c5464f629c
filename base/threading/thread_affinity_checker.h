// Answers whether the caller runs where a checker was bound: on its thread,
// or in the task or sequence that was running when it was bound.
//
//   ThreadAffinityChecker checker;  // Bound here.
//   ...
//   bool same = checker.IsOnBoundThread();

#ifndef BASE_THREADING_THREAD_AFFINITY_CHECKER_H_
#define BASE_THREADING_THREAD_AFFINITY_CHECKER_H_

#include <cstdint>

#include "base/synchronization/lock.h"
#include "base/task/sequence_stamp.h"

namespace base {

class ThreadAffinityChecker {
 public:
  // Binds to the calling thread, and to the task and sequence it runs.
  ThreadAffinityChecker();

  ThreadAffinityChecker(const ThreadAffinityChecker&) = delete;
  ThreadAffinityChecker& operator=(const ThreadAffinityChecker&) = delete;

  // True in the task that bound the checker; otherwise true on the bound
  // thread, provided that a checker bound inside a sequence is asked inside
  // that sequence, on a thread with a current single-thread task runner.
  bool IsOnBoundThread();

 private:
  // Binds to the caller, given by its identities, when unbound; called under
  // the lock.
  void BindIfUnbound(uint32_t thread_id, TaskStamp task, SequenceStamp sequence);

  Lock lock_;
  // 0 while unbound.
  uint32_t bound_thread_id_ = 0;
  TaskStamp bound_task_;
  SequenceStamp bound_sequence_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_AFFINITY_CHECKER_H_
