/*
 * Runs a pool's worker threads. Sources are pushed into a priority queue under lock_, and
 * TopUpWorkersLocked wakes or spawns workers until the number awake matches running plus queued
 * demand, within max_tasks_ and the best-effort cap. A worker takes the top source through
 * TakeAdmittedSourceLocked and gives it back through RequeueSourceLocked, which may send it to
 * another group chosen by the delegate. Thread starts, wake-ups and surplus registrations are
 * gathered in a WorkerCommandBatch declared before the lock. When unresolved may-block tasks could
 * be holding the budget, a delayed RecomputeTaskBudget raises the budget of long-blocked workers
 * and tops up again.
 */
#include "base/task/thread_pool/thread_group_impl.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/task/thread_pool/worker_command_batch.h"
#include "base/task/thread_pool/worker_thread_delegate.h"
#include "base/threading/thread_local_slot.h"

namespace base {

namespace {

// Function-local static: a single slot shared by every group, built on first use, in which each
// thread keeps its own group pointer.
ThreadLocalSlot& CurrentThreadGroupSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

}  // namespace

ThreadGroupParams::ThreadGroupParams() = default;
ThreadGroupParams::ThreadGroupParams(const ThreadGroupParams&) = default;
ThreadGroupParams& ThreadGroupParams::operator=(const ThreadGroupParams&) = default;
ThreadGroupParams::~ThreadGroupParams() = default;

ThreadGroupImpl::ThreadGroupImpl(TaskTracker* task_tracker,
                                 TrackedRefCounter<TaskTracker>* tracker_refs,
                                 ThreadGroupDelegate* delegate)
    : task_tracker_(task_tracker), tracker_refs_(tracker_refs), delegate_(delegate) {
  CHECK(task_tracker_ != nullptr);
  CHECK(tracker_refs_ != nullptr);
  CHECK(delegate_ != nullptr);
}

// Idle workers are popped and the worker list is moved out under the lock, then released outside
// it. DrainAndWait waits for the tracked references held by worker delegates and by posted
// RecomputeTaskBudget closures.
ThreadGroupImpl::~ThreadGroupImpl() {
  // Workers hold tracked references through their delegates: let them go
  // before waiting for the references to drain.
  std::vector<RefPtr<WorkerThread>> workers;
  {
    LockScope lock(lock_);
    while (!idle_workers_.IsEmpty()) idle_workers_.Pop();
    workers = std::move(workers_);
    workers_.clear();
  }
  workers.clear();
  tracked_refs_.DrainAndWait();
}

// Before Start, max_tasks_ is 0, so TopUpWorkersLocked does nothing and no worker exists. A second
// call fails the CHECK unless the first one set max_tasks to 0.
void ThreadGroupImpl::Start(const ThreadGroupParams& params) {
  CHECK(params.service_task_runner);
  // Declared before the lock, so it is destroyed only after the lock is released.
  WorkerCommandBatch batch(this);
  LockScope lock(lock_);
  CHECK(max_tasks_ == 0);
  max_tasks_ = params.max_tasks;
  max_best_effort_tasks_ = params.max_best_effort_tasks;
  suggested_reclaim_time_ = params.suggested_reclaim_time;
  no_worker_reclaim_ = params.no_worker_reclaim;
  worker_environment_ = params.worker_environment;
  thread_type_ = params.thread_type;
  label_ = params.label;
  may_block_threshold_ = params.may_block_threshold;
  blocked_workers_poll_period_ = params.blocked_workers_poll_period;
  service_task_runner_ = params.service_task_runner;
  worker_observer_ = params.worker_observer;
  TopUpWorkersLocked(batch);
}

void ThreadGroupImpl::PushSourceAndWakeUpWorkers(WorkSource::Transaction transaction,
                                                 AdmittedSource source) {
  CHECK(source);
  WorkerCommandBatch batch(this);
  {
    LockScope lock(lock_);
    // A source that is not yet queued is pushed under a sort key taken now, from its current
    // state.
    if (source->immediate_queue_index() == WorkSource::kNotQueued) {
      const TaskSourceSortKey key = source->SortKeyOf();
      priority_queue_.Push(std::move(source), key);
    } else {
      // Queued already: this registration is one too many.
      batch.re_enqueue().AddSourceToRelease(std::move(source));
    }
    TopUpWorkersLocked(batch);
  }
  // The transaction is closed only after the lock scope has ended.
  transaction.Close();
}

void ThreadGroupImpl::JoinForTesting() {
  std::vector<RefPtr<WorkerThread>> workers;
  {
    LockScope lock(lock_);
    // From now on TopUpWorkersLocked neither wakes nor spawns workers; the workers are joined
    // outside the lock, from a copy of the list.
    join_started_ = true;
    workers = workers_;
  }
  for (const RefPtr<WorkerThread>& worker : workers) worker->JoinForTesting();
}

ThreadGroupImpl* ThreadGroupImpl::CurrentThreadGroup() {
  return static_cast<ThreadGroupImpl*>(CurrentThreadGroupSlot().Get());
}

void ThreadGroupImpl::SetCurrentThreadGroup(ThreadGroupImpl* group) {
  CurrentThreadGroupSlot().Set(group);
}

size_t ThreadGroupImpl::NumberOfWorkersForTesting() {
  LockScope lock(lock_);
  return workers_.size();
}

size_t ThreadGroupImpl::NumberOfIdleWorkersForTesting() {
  LockScope lock(lock_);
  return idle_workers_.Size();
}

size_t ThreadGroupImpl::MaxTasksForTesting() {
  LockScope lock(lock_);
  return max_tasks_;
}

size_t ThreadGroupImpl::MaxBestEffortTasksForTesting() {
  LockScope lock(lock_);
  return max_best_effort_tasks_;
}

void ThreadGroupImpl::SetMaxTasksForTesting(size_t max_tasks) {
  LockScope lock(lock_);
  max_tasks_ = max_tasks;
}

size_t ThreadGroupImpl::TopUpWorkersForTesting() {
  WorkerCommandBatch batch(this);
  LockScope lock(lock_);
  const size_t before = workers_.size();
  TopUpWorkersLocked(batch);
  return workers_.size() - before;
}

void ThreadGroupImpl::WaitForIdleWorkersForTesting(size_t count) {
  // idle_workers_changed_ is broadcast by WorkerWentIdleLocked.
  LockScope lock(lock_);
  while (idle_workers_.Size() < count) idle_workers_changed_.Wait(lock_);
}

void ThreadGroupImpl::WaitForExitedWorkersForTesting(size_t count) {
  LockScope lock(lock_);
  while (num_exited_workers_ < count) worker_exited_.Wait(lock_);
}

size_t ThreadGroupImpl::NumberOfAwakeWorkersLocked() const {
  return workers_.size() - idle_workers_.Size();
}

bool ThreadGroupImpl::CanSpawnWorkerLocked() const {
  // Thread count is bounded both by kMaxNumberOfWorkers and by max_tasks_.
  return workers_.size() < kMaxNumberOfWorkers && workers_.size() < max_tasks_;
}

void ThreadGroupImpl::TopUpWorkersLocked(WorkerCommandBatch& batch) {
  // Does nothing before Start, or once joining has begun.
  if (max_tasks_ == 0 || join_started_) return;

  // Best-effort target: at least what already runs, otherwise capped at max_best_effort_tasks_.
  // With 1 running, a cap of 2 and 3 more wanted, the target is max(1, min(2, 4)) = 2.
  const size_t best_effort =
      std::max(num_running_best_effort_tasks_,
               std::min(max_best_effort_tasks_,
                        num_running_best_effort_tasks_ + AdditionalBestEffortWorkersLocked()));
  // Running foreground tasks, plus the best-effort target, plus queued foreground demand. With 3
  // running (1 of them best effort), a target of 2 and 1 more foreground wanted, desired is 3 - 1
  // + 2 + 1 = 5, which the next line clamps to 4 if max_tasks_ is 4.
  size_t desired = num_running_tasks_ - num_running_best_effort_tasks_ + best_effort +
                   AdditionalForegroundWorkersLocked();
  desired = std::min({desired, max_tasks_, kMaxNumberOfWorkers});

  const size_t awake = NumberOfAwakeWorkersLocked();
  // Only the shortfall over awake workers is woken, and at most kMaxWakeUpsPerTopUp per call; with
  // desired 4 and 3 awake, one worker is woken.
  const size_t to_wake = std::min(desired > awake ? desired - awake : 0, kMaxWakeUpsPerTopUp);
  for (size_t i = 0; i < to_wake; ++i) {
    // A worker is spawned only when none is idle, so the pop below finds it; if neither is
    // possible, the loop stops early.
    if (idle_workers_.IsEmpty() && CanSpawnWorkerLocked()) {
      idle_workers_.Push(SpawnWorkerLocked(batch));
    }
    WorkerThread* const worker = idle_workers_.Pop();
    if (worker == nullptr) break;
    batch.ScheduleWakeUp(worker);
  }
  // Keep one idle worker in reserve, so that the next wake-up is fast.
  if (desired == awake && idle_workers_.IsEmpty() && CanSpawnWorkerLocked()) {
    idle_workers_.Push(SpawnWorkerLocked(batch));
  }
  MaybeScheduleAdjustMaxTasksLocked(batch);
}

void ThreadGroupImpl::MaybeScheduleAdjustMaxTasksLocked(WorkerCommandBatch& batch) {
  // One adjustment at a time: the flag is cleared only when RecomputeTaskBudget runs.
  if (adjust_max_tasks_posted_) return;
  const size_t additional_best_effort = AdditionalBestEffortWorkersLocked();
  // Best-effort work counts as stuck when its demand exceeds its cap while a best-effort may-block
  // task is unresolved; foreground work counts as stuck when total demand plus one exceeds
  // max_tasks_ while any may-block task is unresolved.
  const bool best_effort_blocked =
      num_running_best_effort_tasks_ + additional_best_effort > max_best_effort_tasks_ &&
      num_unresolved_best_effort_may_block_ > 0;
  const bool foreground_blocked =
      num_running_tasks_ + additional_best_effort + AdditionalForegroundWorkersLocked() + 1 >
          max_tasks_ &&
      num_unresolved_may_block_ > 0;
  if (!best_effort_blocked && !foreground_blocked) return;
  adjust_max_tasks_posted_ = true;
  batch.ScheduleAdjustMaxTasks();
}

size_t ThreadGroupImpl::AdditionalBestEffortWorkersLocked() const {
  const size_t queued = priority_queue_.CountWithPriority(TaskPriority::kBestEffort);
  // Zero when nothing best effort is queued or the policy forbids it.
  if (queued == 0 || !task_tracker_->MayRunPriority(TaskPriority::kBestEffort)) return 0;
  // With a foreground source on top, each queued best-effort source counts once.
  if (priority_queue_.TopSortKey().priority != TaskPriority::kBestEffort) return queued;
  // The top may take several workers at once.
  const WorkSource* const top = priority_queue_.PeekTopSource();
  // With a best-effort source on top, its free concurrency adds workers. For example, 2 queued and
  // FreeConcurrency 3 gives 2 + 3 - 1 = 4, while 1 queued with none free still gives 1. queued is
  // at least 1 here, so the subtraction cannot wrap.
  return std::max<size_t>(1, queued + top->FreeConcurrency() - 1);
}

size_t ThreadGroupImpl::AdditionalForegroundWorkersLocked() const {
  const size_t queued = priority_queue_.CountWithPriority(TaskPriority::kVisible) +
                        priority_queue_.CountWithPriority(TaskPriority::kBlocking);
  // kVisible and kBlocking are counted together, gated on whether kBlocking may run; a best-effort
  // top adds no extra concurrency.
  if (queued == 0 || !task_tracker_->MayRunPriority(TaskPriority::kBlocking)) return 0;
  if (priority_queue_.TopSortKey().priority == TaskPriority::kBestEffort) return queued;
  const WorkSource* const top = priority_queue_.PeekTopSource();
  return std::max<size_t>(1, queued + top->FreeConcurrency() - 1);
}

WorkerThread* ThreadGroupImpl::SpawnWorkerLocked(WorkerCommandBatch& batch) {
  // The delegate keeps a tracked reference to this group, which the destructor waits on; the
  // worker keeps one to the task tracker.
  auto delegate = std::make_unique<WorkerThreadDelegate>(tracked_refs_.NewRef());
  RefPtr<WorkerThread> worker =
      MakeRefCounted<WorkerThread>(thread_type_, std::move(delegate), tracker_refs_->NewRef());
  workers_.push_back(worker);
  // The thread is started through the batch; the returned pointer stays valid while workers_ holds
  // the worker.
  batch.ScheduleStart(worker.get());
  return worker.get();
}

AdmittedSource ThreadGroupImpl::TakeAdmittedSourceLocked(WorkerCommandBatch& batch) {
  // Requires a non-empty queue, as the top is dereferenced.
  WorkSource* const top = priority_queue_.PeekTopSource();
  switch (top->BeforeRunTask()) {
    case RunStatus::kAllowedSaturated:
      // Saturated: no other worker may join, so the registration leaves the queue with this
      // worker.
      return priority_queue_.PopTop();
    case RunStatus::kDisallowed:
      // Disallowed: the source leaves the queue, its registration is released through the batch
      // and the worker gets an empty source.
      batch.re_enqueue().AddSourceToRelease(priority_queue_.PopTop());
      return AdmittedSource();
    case RunStatus::kAllowedNotSaturated:
      break;
  }
  // More workers may join the source: it stays queued under a second
  // registration, and this worker takes the first.
  AdmittedSource second = task_tracker_->AdmitSource(RefPtr<WorkSource>(top));
  // A refused second registration, such as for a non-blocking source after shutdown began, makes
  // the source leave the queue as if saturated.
  if (!second) return priority_queue_.PopTop();
  AdmittedSource first = priority_queue_.PopTop();
  // The key is taken after BeforeRunTask, from the source's current state.
  const TaskSourceSortKey key = top->SortKeyOf();
  priority_queue_.Push(std::move(second), key);
  return first;
}

bool ThreadGroupImpl::CanCleanupWorkerLocked(WorkerThread* worker) const {
  // Never reclaims a worker when reclaim is disabled, or one that was never used.
  if (no_worker_reclaim_) return false;
  const MonotonicTime last_used = worker->GetLastUsedTime();
  if (last_used.is_null()) return false;
  // Reclaimable once its last use is at least suggested_reclaim_time_ ago.
  return MonotonicTime::Now() - last_used >= suggested_reclaim_time_;
}

void ThreadGroupImpl::CleanupWorkerLocked(WorkerThread* worker) {
  worker->Cleanup();
  if (idle_workers_.Peek() == worker || !worker->GetLastUsedTime().is_null()) {
    idle_workers_.Remove(worker);
  }
  const auto it =
      std::find_if(workers_.begin(), workers_.end(),
                   [worker](const RefPtr<WorkerThread>& w) { return w.get() == worker; });
  // The worker must still be in workers_; erasing it drops the group's reference.
  CHECK(it != workers_.end());
  workers_.erase(it);
}

void ThreadGroupImpl::WorkerWentIdleLocked(WorkerThread* worker) {
  // With reclaim disabled, a worker beyond max_tasks_ is removed rather than kept idle, so the
  // thread count shrinks back to the budget.
  if (no_worker_reclaim_ && max_tasks_ < workers_.size()) {
    CleanupWorkerLocked(worker);
    return;
  }
  idle_workers_.Push(worker);
  // Wakes WaitForIdleWorkersForTesting.
  idle_workers_changed_.Broadcast();
}

void ThreadGroupImpl::RequeueSourceLocked(AdmittedSource source,
                                          WorkSource::Transaction transaction,
                                          WorkerCommandBatch& batch) {
  // The delegate picks the group for the source's options, so the source may move to another
  // group.
  ThreadGroupImpl* const destination = delegate_->GetThreadGroupForTraits(source->options());
  CHECK(destination != nullptr);
  // BeforeRequeue runs for every source, whichever group takes it; false means it waits only for
  // delayed tasks.
  const bool ready = source->BeforeRequeue(MonotonicTime::Now(), &transaction);
  if (destination != this) {
    // For another group, the source and its transaction go to the batch rather than being pushed
    // under this group's lock.
    batch.re_enqueue().SetPendingSource(std::move(source), std::move(transaction), destination);
    return;
  }
  if (source->immediate_queue_index() == WorkSource::kNotQueued && ready) {
    const TaskSourceSortKey key = source->SortKeyOf();
    priority_queue_.Push(std::move(source), key);
  } else {
    // Waiting only for delayed tasks, or queued already: the registration
    // goes once the lock is released.
    batch.re_enqueue().AddSourceToRelease(std::move(source));
  }
  TopUpWorkersLocked(batch);
}

void ThreadGroupImpl::ScheduleAdjustMaxTasks() {
  // The closure holds a tracked reference, so the destructor waits until it is gone; it runs after
  // blocked_workers_poll_period_.
  service_task_runner_->PostDelayedTask(
      CodeLocation("ScheduleAdjustMaxTasks", "thread_group_impl", 1132, nullptr),
      BindOnce([](TrackedRef<ThreadGroupImpl> group) { group->RecomputeTaskBudget(); },
               tracked_refs_.NewRef()),
      blocked_workers_poll_period_);
}

void ThreadGroupImpl::RecomputeTaskBudget() {
  WorkerCommandBatch batch(this);
  LockScope lock(lock_);
  adjust_max_tasks_posted_ = false;
  const MonotonicTime now = MonotonicTime::Now();
  for (const RefPtr<WorkerThread>& worker : workers_) {
    auto* const delegate = static_cast<WorkerThreadDelegate*>(worker->delegate());
    // Each worker blocked for at least may_block_threshold_ gets a raised budget before the group
    // tops up again.
    if (delegate->BlockedForAtLeastLocked(may_block_threshold_, now)) {
      delegate->RaiseTaskBudgetLocked();
    }
  }
  TopUpWorkersLocked(batch);
}

}  // namespace base
