// The thread group's side of one worker: it hands the worker its work,
// takes sources back after their runs, chooses how long the worker sleeps,
// and, as the worker thread's blocking observer, raises the group's task
// budget while the worker is blocked.

#ifndef BASE_TASK_THREAD_POOL_WORKER_THREAD_DELEGATE_H_
#define BASE_TASK_THREAD_POOL_WORKER_THREAD_DELEGATE_H_

#include <memory>
#include <optional>

#include "base/memory/guarded_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/task/thread_pool/work_source.h"
#include "base/task/thread_pool/worker_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"

namespace base {

class ComApartmentScope;
class ScopedWinrtInitializer;
class ThreadGroupImpl;
class WorkerCommandBatch;

class WorkerThreadDelegate : public WorkerThread::Delegate, public BlockingObserver {
 public:
  explicit WorkerThreadDelegate(TrackedRef<ThreadGroupImpl> group);
  WorkerThreadDelegate(const WorkerThreadDelegate&) = delete;
  WorkerThreadDelegate& operator=(const WorkerThreadDelegate&) = delete;
  ~WorkerThreadDelegate() override;

  // WorkerThread::Delegate:
  int ThreadLabelOf() const override { return 0; }
  void OnMainEntry(WorkerThread* worker) override;
  AdmittedSource FetchWork(WorkerThread* worker) override;
  void DidProcessTask(AdmittedSource source) override;
  Duration IdleTimeout() const override;
  void WaitForWork(WaitableEvent* wake_up_event) override;
  void OnMainExit(WorkerThread* worker) override;

  // BlockingObserver:
  void BlockingStarted(BlockingKind kind) override;
  void BlockingTypeUpgraded() override;
  void BlockingEnded() override;

 private:
  friend class ThreadGroupImpl;

  // `FetchWork` once the group lock is held.
  AdmittedSource FetchWorkLocked(WorkerThread* worker, WorkerCommandBatch& batch);
  // Under the group lock: whether the worker has sat in a may-block scope
  // for at least `threshold`.
  bool BlockedForAtLeastLocked(Duration threshold, MonotonicTime now) const;
  // Under the group lock: raises the budget for this blocked worker, once
  // per blocking scope.
  void RaiseTaskBudgetLocked();
  bool RunsBestEffortTaskLocked() const { return task_priority_ == TaskPriority::kBestEffort; }

  GuardedPtr<WorkerThread> worker_;
  std::unique_ptr<ComApartmentScope> com_apartment_;
  std::unique_ptr<ScopedWinrtInitializer> winrt_initializer_;
  // The following fields are guarded by the group lock.
  std::optional<TaskPriority> task_priority_;
  std::optional<ShutdownBehavior> shutdown_behavior_;
  MonotonicTime blocking_start_time_;
  const TrackedRef<ThreadGroupImpl> group_;
  bool incremented_max_tasks_ = false;
  bool incremented_max_best_effort_tasks_ = false;
};

namespace internal {

// The idle time of a worker: 1.1 times the suggested reclaim time,
// saturated, or forever when workers are never reclaimed.
Duration ComputeIdleTimeout(Duration suggested_reclaim_time, bool no_worker_reclaim);

// How an idle worker sleeps: `first`, then, when not woken, it purges its
// allocator cache and sleeps `second` more (forever when `second` is the
// maximum, not at all when it is zero).
struct IdleWaitPlan {
  Duration first;
  Duration second;
};
IdleWaitPlan ComputeIdleWaitPlan(Duration idle_timeout);
// The same with a chosen first wait.
IdleWaitPlan ComputeIdleWaitPlan(Duration idle_timeout, Duration first);

// The first wait under "DelayFirstWorkerWake": up to the next whole second
// after `now + first`, and not before `earliest_wake_up`.
Duration DelayFirstWake(MonotonicTime now, Duration first, MonotonicTime earliest_wake_up);

}  // namespace internal

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_WORKER_THREAD_DELEGATE_H_
