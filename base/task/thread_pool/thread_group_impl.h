// A group of worker threads that share one `PriorityQueue` of task sources.
//
// The group decides how many workers must be awake, wakes idle workers or
// creates new ones, hands each worker its next source, keeps idle workers on
// a stack, reclaims workers that stayed idle too long, and raises its task
// budget while workers are blocked.
//
// The library never builds a group; an embedder (or a test) constructs one,
// `Start`s it with its starting values, pushes sources with
// `PushSourceAndWakeUpWorkers` and, in tests, `JoinForTesting`s it before
// destroying it.

#ifndef BASE_TASK_THREAD_POOL_THREAD_GROUP_IMPL_H_
#define BASE_TASK_THREAD_POOL_THREAD_GROUP_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/idle_worker_stack.h"
#include "base/task/thread_pool/priority_queue.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/task/thread_pool/work_source.h"
#include "base/task/thread_pool/worker_thread.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

class ThreadGroupImpl;
class WorkerCommandBatch;
class WorkerThreadDelegate;

// The pool side of a group: where a source with given traits runs.
class ThreadGroupDelegate {
 public:
  virtual ~ThreadGroupDelegate() = default;
  virtual ThreadGroupImpl* GetThreadGroupForTraits(const TaskOptions& traits) = 0;
};

// What each worker sets up on its thread.
enum class WorkerEnvironment : int32_t {
  kNone = 0,
  // A multithreaded COM apartment (a Windows Runtime one from Windows 8).
  kComMta = 1,
};

// The starting values of a group.
struct ThreadGroupParams {
  ThreadGroupParams();
  ThreadGroupParams(const ThreadGroupParams&);
  ThreadGroupParams& operator=(const ThreadGroupParams&);
  ~ThreadGroupParams();

  // 0 leaves the group unstarted: it then wakes and creates no worker.
  size_t max_tasks = 0;
  size_t max_best_effort_tasks = 0;
  Duration suggested_reclaim_time = Duration::FromSeconds(30);
  // Idle workers are kept whatever their age; instead a worker leaves when
  // more workers are awake than the budget allows.
  bool no_worker_reclaim = false;
  WorkerEnvironment worker_environment = WorkerEnvironment::kNone;
  ThreadType thread_type = ThreadType::kNormal;
  // Put into worker names, "ThreadPool<label>Worker".
  std::string label;
  // How long a worker must be inside a may-block scope to count as blocked.
  Duration may_block_threshold = Duration::FromSeconds(1);
  // Delay of the periodic check for blocked workers.
  Duration blocked_workers_poll_period = Duration::FromMilliseconds(1200);
  // Where the periodic check runs; required.
  RefPtr<TaskRunner> service_task_runner;
  // Told when each worker's loop starts and ends; may be null.
  WorkerThreadObserver* worker_observer = nullptr;
};

class ThreadGroupImpl {
 public:
  // At most this many workers exist, and at most this many tasks are
  // desired awake.
  static constexpr size_t kMaxNumberOfWorkers = 256;
  // At most this many workers are woken per top-up.
  static constexpr size_t kMaxWakeUpsPerTopUp = 2;

  // `tracker_refs` is the tracker's counter of holders; every worker holds
  // one of its references.
  ThreadGroupImpl(TaskTracker* task_tracker, TrackedRefCounter<TaskTracker>* tracker_refs,
                  ThreadGroupDelegate* delegate);
  ThreadGroupImpl(const ThreadGroupImpl&) = delete;
  ThreadGroupImpl& operator=(const ThreadGroupImpl&) = delete;
  // Waits until every worker is gone: join the group (or let its workers
  // exit) first.
  ~ThreadGroupImpl();

  // Sets the starting values and wakes or creates the workers that sources
  // pushed before need. Call once.
  void Start(const ThreadGroupParams& params);

  // Queues `source`, whose lock `transaction` holds, and wakes or creates
  // the workers it needs. The lock is released before workers are woken.
  void PushSourceAndWakeUpWorkers(WorkSource::Transaction transaction, AdmittedSource source);

  // No more workers are woken or created; every worker is joined.
  void JoinForTesting();

  // The group of the calling worker thread, null elsewhere.
  static ThreadGroupImpl* CurrentThreadGroup();

  // Testing views, read under the group lock.
  size_t NumberOfWorkersForTesting();
  size_t NumberOfIdleWorkersForTesting();
  size_t MaxTasksForTesting();
  size_t MaxBestEffortTasksForTesting();
  // Lets a test queue sources under a budget of 0 and then run a top-up of
  // its own with a real budget.
  void SetMaxTasksForTesting(size_t max_tasks);
  // Runs one top-up and returns how many workers it created, counted under
  // the lock so that workers' own top-ups do not blur it.
  size_t TopUpWorkersForTesting();
  // Blocks until at least `count` workers are idle.
  void WaitForIdleWorkersForTesting(size_t count);
  // Blocks until at least `count` workers have left their loop since the
  // group started.
  void WaitForExitedWorkersForTesting(size_t count);

 private:
  friend class WorkerCommandBatch;
  friend class WorkerThreadDelegate;

  // Publishes `group` as the calling worker thread's group.
  static void SetCurrentThreadGroup(ThreadGroupImpl* group);

  // Everything below that ends in "Locked" runs under `lock_`.

  // Wakes or creates the workers the queued and running work needs, and
  // schedules the periodic check while blocked workers may need one.
  void TopUpWorkersLocked(WorkerCommandBatch& batch);
  // Workers the queued sources of each kind could use.
  size_t AdditionalBestEffortWorkersLocked() const;
  size_t AdditionalForegroundWorkersLocked() const;
  size_t NumberOfAwakeWorkersLocked() const;
  // Whether one more worker may be created.
  bool CanSpawnWorkerLocked() const;
  // Creates a worker, appends it to the workers and to the batch's start
  // list.
  WorkerThread* SpawnWorkerLocked(WorkerCommandBatch& batch);
  // Takes the queue's top source to run; empty when it may not run now.
  AdmittedSource TakeAdmittedSourceLocked(WorkerCommandBatch& batch);
  bool CanCleanupWorkerLocked(WorkerThread* worker) const;
  void CleanupWorkerLocked(WorkerThread* worker);
  void WorkerWentIdleLocked(WorkerThread* worker);
  // Sends a source that ran back to the queue of the group that runs it.
  void RequeueSourceLocked(AdmittedSource source, WorkSource::Transaction transaction,
                           WorkerCommandBatch& batch);
  // Whether a periodic check is needed and not pending; marks it pending.
  void MaybeScheduleAdjustMaxTasksLocked(WorkerCommandBatch& batch);
  // Posts `RecomputeTaskBudget` to the service thread.
  void ScheduleAdjustMaxTasks();
  // The periodic check: raises the budget for workers blocked long enough.
  void RecomputeTaskBudget();

  TaskTracker* const task_tracker_;
  TrackedRefCounter<TaskTracker>* const tracker_refs_;
  ThreadGroupDelegate* const delegate_;

  Lock lock_;
  PriorityQueue priority_queue_;
  Duration suggested_reclaim_time_;
  bool no_worker_reclaim_ = false;
  WorkerEnvironment worker_environment_ = WorkerEnvironment::kNone;
  RefPtr<TaskRunner> service_task_runner_;
  WorkerThreadObserver* worker_observer_ = nullptr;
  Duration may_block_threshold_;
  Duration blocked_workers_poll_period_;
  std::string label_;
  ThreadType thread_type_ = ThreadType::kNormal;
  std::vector<RefPtr<WorkerThread>> workers_;
  size_t max_tasks_ = 0;
  size_t max_best_effort_tasks_ = 0;
  size_t num_running_tasks_ = 0;
  size_t num_running_best_effort_tasks_ = 0;
  int32_t num_unresolved_may_block_ = 0;
  int32_t num_unresolved_best_effort_may_block_ = 0;
  IdleWorkerStack idle_workers_;
  ConditionVariable idle_workers_changed_;
  bool adjust_max_tasks_posted_ = false;
  size_t num_exited_workers_ = 0;
  ConditionVariable worker_exited_;
  bool join_started_ = false;

  // Last, so that it drains before anything a worker could still use dies.
  TrackedRefCounter<ThreadGroupImpl> tracked_refs_{this};
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_GROUP_IMPL_H_
