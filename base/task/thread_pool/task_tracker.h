// Decides, per task, whether a pooled task may still run once shutdown has
// begun, runs it inside the scopes of its source, and tells shutdown when
// the last blocking work is done.

#ifndef BASE_TASK_THREAD_POOL_TASK_TRACKER_H_
#define BASE_TASK_THREAD_POOL_TASK_TRACKER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/containers/ring_deque.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/pending_task.h"
#include "base/task/task_tracer.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/task/thread_pool/work_source.h"

namespace base {

// The priority of the pooled task that runs on the calling thread; none
// outside such a task.
std::optional<TaskPriority> GetTaskPriorityForCurrentThread();

namespace internal {

// Makes `priority` the calling thread's task priority while it lives, then
// restores the previous one.
class ScopedTaskPriority {
 public:
  explicit ScopedTaskPriority(TaskPriority priority);
  ~ScopedTaskPriority();

  ScopedTaskPriority(const ScopedTaskPriority&) = delete;
  ScopedTaskPriority& operator=(const ScopedTaskPriority&) = delete;

 private:
  void* const previous_;
};

}  // namespace internal

class TaskTracker {
 public:
  // Which priorities may run now.
  enum class CanRunPolicy : int32_t {
    kAll = 0,
    kForegroundOnly = 1,
    kNone = 2,
  };

  TaskTracker();
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;
  virtual ~TaskTracker();

  // Registers a source; empty when shutdown has begun and the source does
  // not block shutdown.
  AdmittedSource AdmitSource(RefPtr<WorkSource> source);
  // Runs the next task of `source`, or destroys its tasks unrun when
  // shutdown forbids running them. Returns the source when it must be queued
  // again, else an empty one.
  AdmittedSource RunNextFromSource(AdmittedSource source);
  // Called as an admitted source is released.
  void RetireSource(const WorkSource& source);
  bool MayRunPriority(TaskPriority priority) const;
  void SetCanRunPolicy(CanRunPolicy policy) { can_run_policy_.store(policy); }

  // Creates the shutdown event and marks shutdown as begun; the event fires
  // at once when no blocking work is pending.
  void StartShutdown();
  // Waits for the last blocking item to finish; shutdown must have begun.
  void WaitForShutdown();
  bool ShutdownBegun() const;
  bool ShutdownFinished();

  // Runs `callback` once no admitted source is left (now, when none is).
  void FlushAsync(OnceClosure callback);
  // Blocks until no admitted source is left.
  void Flush();

 protected:
  // Runs one task inside its source's scopes: its sequence's stamp and
  // values, its runner as the current runner, its priority as the thread's
  // task priority.
  virtual void RunTask(PendingTask task, WorkSource& source, const TaskOptions& options);

 private:
  // Subtracts one blocking item; the item that leaves only the begun bit
  // signals the shutdown event.
  void EndBlockingItem();
  void SignalShutdownEvent();

  TaskTracer tracer_;
  // Bit 0: shutdown has begun. The rest counts, in steps of 2, the items
  // that block shutdown.
  std::atomic<int32_t> shutdown_word_{0};
  std::atomic<int32_t> unfinished_sources_{0};
  std::atomic<CanRunPolicy> can_run_policy_{CanRunPolicy::kAll};
  Lock flush_lock_;
  ConditionVariable flush_condition_;
  RingDeque<OnceClosure> flush_callbacks_;
  Lock shutdown_lock_;
  std::unique_ptr<WaitableEvent> shutdown_event_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_TRACKER_H_
