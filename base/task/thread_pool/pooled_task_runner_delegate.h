// The pool side that receives the tasks of the pooled task runners, and the
// process-wide choice of which pool is active.
//
// A pooled runner keeps a plain pointer to the delegate it was made for. A
// runner that outlives its pool (one left in a global object by an earlier
// test, say) must not post into a dead or foreign pool, so every post first
// asks `MatchesCurrentDelegate`:
//
//   if (!PooledTaskRunnerDelegate::MatchesCurrentDelegate(delegate_)) return false;
//   return delegate_->PostTaskWithSequence(PooledTask(...), sequence_);

#ifndef BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_
#define BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_

#include "base/functional/callback.h"
#include "base/location/code_location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/delay_mode.h"
#include "base/task/pending_task.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/time/time.h"

namespace base {

class Sequence;

// The process-wide task leeway, which the pooled sequenced runners give
// their delayed tasks.
inline Duration GetTaskLeeway() { return Duration::FromMilliseconds(8); }

// A task made for the pool: numbered from one process-wide counter, so that
// tasks of every pooled sequence compare with each other.
struct PooledTask : PendingTask {
  // A task due `delay` after `queue_time`; a zero delay makes it immediate.
  PooledTask(const CodeLocation& posted_from, OnceClosure task, MonotonicTime queue_time,
             Duration delay, Duration leeway);
  // A task due at `delayed_run_time`; a null time makes it immediate.
  PooledTask(const CodeLocation& posted_from, OnceClosure task, MonotonicTime queue_time,
             MonotonicTime delayed_run_time, Duration leeway, DelayMode delay_policy);
};

class PooledTaskRunnerDelegate {
 public:
  PooledTaskRunnerDelegate() = default;
  PooledTaskRunnerDelegate(const PooledTaskRunnerDelegate&) = delete;
  PooledTaskRunnerDelegate& operator=(const PooledTaskRunnerDelegate&) = delete;
  // Stops being the active delegate when it is.
  virtual ~PooledTaskRunnerDelegate();

  // Whether `delegate` is the active one. Logs an error when another one is:
  // a runner of a pool that is gone tried to post.
  static bool MatchesCurrentDelegate(const PooledTaskRunnerDelegate* delegate);

  // Makes `delegate` the active one; null leaves none active. The pool that
  // owns the delegate calls it when it starts and when it goes away.
  static void SetActiveDelegate(PooledTaskRunnerDelegate* delegate);

  // Queues `task` in `sequence` and makes sure a worker will run it. False
  // when the pool refused it; the task is destroyed then.
  virtual bool PostTaskWithSequence(PendingTask task, RefPtr<Sequence> sequence) = 0;

  // Re-sorts `sequence` among the pool's queued work under `priority`.
  virtual void UpdatePriority(RefPtr<Sequence> sequence, TaskPriority priority) = 0;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_DELEGATE_H_
