/*
 * Implements the thread group's side of one worker thread. On entry it sets up the thread's COM
 * environment, name and blocking observer, and on exit it undoes them and counts the exit. Between
 * those, it picks work for the worker under group->lock_, takes each source back after a run, and
 * times idle sleeps in two phases with an allocator-cache purge between them. As the thread's
 * blocking observer it moves the group's max_tasks_ and max_best_effort_tasks_ up and down as
 * blocking scopes start, upgrade and end. The group can also raise them later through
 * RaiseTaskBudgetLocked, while the per-scope flags keep each raise from being applied twice.
 */
#include "base/task/thread_pool/worker_thread_delegate.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "base/allocator/corvel/thread_cache.h"
#include "base/check.h"
#include "base/feature_list/feature_list.h"
#include "base/feature_list/foundation_features.h"
#include "base/synchronization/lock.h"
#include "base/task/thread_pool/thread_group_impl.h"
#include "base/task/thread_pool/worker_command_batch.h"
#include "base/threading/platform_thread.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/scoped_winrt_initializer.h"
#include "base/win/windows_version.h"

namespace base {

namespace internal {

// An idle worker wakes after at most this long to purge its allocator cache.
constexpr Duration kFirstIdleWait = Duration::FromSeconds(1);
// With "DelayFirstWorkerWake", no idle worker wakes before this long after
// the first idle wait of the process.
constexpr Duration kEarliestFirstWake = Duration::FromSeconds(60);

// Scales in double so the product cannot overflow int64: 30 s (30,000,000 µs) becomes 33,000,000
// µs. A product at or past ±2^63 saturates to Max or Min, because casting an out-of-range double
// to int64 is undefined.
Duration ComputeIdleTimeout(Duration suggested_reclaim_time, bool no_worker_reclaim) {
  if (no_worker_reclaim) return Duration::Max();
  const double scaled = static_cast<double>(suggested_reclaim_time.InMicroseconds()) * 1.1;
  // 2^63 is the first double beyond the signed 64-bit range.
  if (scaled >= 9223372036854775808.0) return Duration::Max();
  if (scaled <= -9223372036854775808.0) return Duration::Min();
  return Duration::FromMicroseconds(static_cast<int64_t>(scaled));
}

// The first wait is taken as given. The second wait is what remains of idle_timeout, or zero when
// first already covers it. A Max timeout stays Max so that infinity is never shortened. Example:
// 33 s with first 2 s gives 31 s; with first 60 s it gives zero.
IdleWaitPlan ComputeIdleWaitPlan(Duration idle_timeout, Duration first) {
  IdleWaitPlan plan{first, Duration()};
  if (idle_timeout > first)
    plan.second = idle_timeout.is_max() ? idle_timeout : idle_timeout - first;
  return plan;
}

IdleWaitPlan ComputeIdleWaitPlan(Duration idle_timeout) {
  // Caps the first wait at kFirstIdleWait: 110 ms gives {110 ms, 0}, and 33 s gives {1 s, 32 s}.
  return ComputeIdleWaitPlan(idle_timeout, std::min(idle_timeout, kFirstIdleWait));
}

Duration DelayFirstWake(MonotonicTime now, Duration first, MonotonicTime earliest_wake_up) {
  // Rounds now + first up to a whole-second tick, so wake-ups of different workers fall on shared
  // ticks. The result is never less than the time left until earliest_wake_up. Example: now 10.3 s
  // with first 1 s gives 11.3 s, snapped to 12 s, a wait of 1.7 s.
  const MonotonicTime aligned =
      (now + first).SnappedToNextTick(MonotonicTime(), Duration::FromSeconds(1));
  return std::max(aligned - now, earliest_wake_up - now);
}

}  // namespace internal

namespace {

bool DelayFirstWorkerWakeEnabled() {
  // Read once per process; later changes to the feature state are not seen.
  static const bool enabled = FeatureList::IsEnabled(kDelayFirstWorkerWake);
  return enabled;
}

// Set by the first worker of the process that waits for work.
MonotonicTime EarliestWakeUp(MonotonicTime now) {
  // Zero means not set yet. The first caller's compare-exchange stores its now + 60 s and returns
  // it. A later caller's exchange fails and loads the stored value into expected, so later workers
  // get the first caller's deadline.
  static std::atomic<int64_t> earliest{0};
  int64_t expected = 0;
  const int64_t candidate = (now + internal::kEarliestFirstWake).ToInternalValue();
  if (earliest.compare_exchange_strong(expected, candidate)) {
    return MonotonicTime::FromInternalValue(candidate);
  }
  return MonotonicTime::FromInternalValue(expected);
}

}  // namespace

WorkerThreadDelegate::WorkerThreadDelegate(TrackedRef<ThreadGroupImpl> group)
    : group_(std::move(group)) {}

WorkerThreadDelegate::~WorkerThreadDelegate() = default;

// Runs on the worker thread before its loop. In a COM MTA environment, Windows versions before 8
// enter the MTA directly and later versions go through WinRT initialization. OnMainExit releases
// both on the same thread.
void WorkerThreadDelegate::OnMainEntry(WorkerThread* worker) {
  ThreadGroupImpl* const group = group_.get();
  if (group->worker_environment_ == WorkerEnvironment::kComMta) {
    if (GetWindowsVersion() < WindowsVersion::kWin8) {
      com_apartment_ = std::make_unique<ComApartmentScopeMta>();
    } else {
      winrt_initializer_ = std::make_unique<ScopedWinrtInitializer>();
    }
  }
  PlatformThread::SetName("ThreadPool" + group->label_ + "Worker");
  ThreadGroupImpl::SetCurrentThreadGroup(group);
  // worker_ must be set before registering as observer, because BlockingStarted dereferences it.
  worker_ = worker;
  SetBlockingObserverForCurrentThread(this);
}

// Undoes OnMainEntry in reverse order, then under the group lock counts the exit and wakes every
// waiter on worker_exited_.
void WorkerThreadDelegate::OnMainExit(WorkerThread* /*worker*/) {
  // The delegate may die before the thread's last blocking scope.
  SetBlockingObserverForCurrentThread(nullptr);
  ThreadGroupImpl::SetCurrentThreadGroup(nullptr);
  winrt_initializer_.reset();
  com_apartment_.reset();
  ThreadGroupImpl* const group = group_.get();
  LockScope lock(group->lock_);
  ++group->num_exited_workers_;
  group->worker_exited_.Broadcast();
}

Duration WorkerThreadDelegate::IdleTimeout() const {
  return internal::ComputeIdleTimeout(group_->suggested_reclaim_time_, group_->no_worker_reclaim_);
}

// Returns as soon as the event fires. If the first wait times out, the thread's allocator cache is
// purged. The worker then waits forever for Max, a timed wait for a positive rest, or not at all
// for zero.
void WorkerThreadDelegate::WaitForWork(WaitableEvent* wake_up_event) {
  const Duration idle_timeout = IdleTimeout();
  Duration first = std::min(idle_timeout, internal::kFirstIdleWait);
  // Stretches the first wait to a whole-second tick, and to no earlier than 60 s after the first
  // idle worker of the process began waiting.
  if (DelayFirstWorkerWakeEnabled()) {
    const MonotonicTime now = MonotonicTime::Now();
    first = internal::DelayFirstWake(now, first, EarliestWakeUp(now));
  }
  const internal::IdleWaitPlan plan = internal::ComputeIdleWaitPlan(idle_timeout, first);
  if (wake_up_event->TimedWait(plan.first)) return;
  ThreadCachePurgeCurrentThread();
  if (plan.second.is_max()) {
    wake_up_event->Wait();
  } else if (plan.second.is_positive()) {
    wake_up_event->TimedWait(plan.second);
  }
}

// Tops up the group's workers first. When nothing needs waking or starting, work is picked in the
// same lock scope. Otherwise the lock is dropped while the commands are flushed and then retaken,
// so FetchWorkLocked reads state that may have changed in between.
AdmittedSource WorkerThreadDelegate::FetchWork(WorkerThread* worker) {
  ThreadGroupImpl* const group = group_.get();
  WorkerCommandBatch batch(group);
  {
    LockScope lock(group->lock_);
    group->TopUpWorkersLocked(batch);
    if (!batch.HasWorkersToWakeOrStart()) return FetchWorkLocked(worker, batch);
  }
  // Workers are woken and started without the lock, before this one picks.
  batch.FlushWorkerCommands();
  LockScope lock(group->lock_);
  return FetchWorkLocked(worker, batch);
}

// An empty result means the worker was cleaned up or sent idle. Otherwise one admitted source is
// claimed and counted as running.
AdmittedSource WorkerThreadDelegate::FetchWorkLocked(WorkerThread* worker,
                                                     WorkerCommandBatch& batch) {
  ThreadGroupImpl* const group = group_.get();
  const bool reclaim = !group->no_worker_reclaim_;
  const bool is_idle_top = group->idle_workers_.Peek() == worker;

  // Woken without being popped: it still sits on the idle stack.
  if (is_idle_top && reclaim) {
    // With reclaim on, a worker still on top of the idle stack gets no work, whether or not the
    // group lets it be cleaned up.
    if (group->CanCleanupWorkerLocked(worker)) group->CleanupWorkerLocked(worker);
    return AdmittedSource();
  }
  if (reclaim) {
    // A non-null last-used time means the worker sat below the top of the idle stack, so it has
    // gone unused and is a cleanup candidate.
    if (!worker->GetLastUsedTime().is_null()) {
      if (group->CanCleanupWorkerLocked(worker)) group->CleanupWorkerLocked(worker);
      return AdmittedSource();
    }
    // More awake workers than max_tasks_ means this one goes idle. Without reclaim it is cleaned
    // up instead.
    if (group->NumberOfAwakeWorkersLocked() > group->max_tasks_) {
      group->WorkerWentIdleLocked(worker);
      return AdmittedSource();
    }
  } else if (group->NumberOfAwakeWorkersLocked() > group->max_tasks_) {
    group->CleanupWorkerLocked(worker);
    return AdmittedSource();
  }
  // A worker that runs work must not be handed out as idle.
  if (is_idle_top) group->idle_workers_.Remove(worker);

  AdmittedSource source;
  // Keeps taking while the top priority may run, and for best-effort only while running
  // best-effort tasks stay under their maximum. The loop repeats only when
  // TakeAdmittedSourceLocked gives back an empty source.
  while (!source && !group->priority_queue_.IsEmpty()) {
    const TaskPriority priority = group->priority_queue_.TopSortKey().priority;
    if (!group->task_tracker_->MayRunPriority(priority)) break;
    if (priority == TaskPriority::kBestEffort &&
        group->num_running_best_effort_tasks_ >= group->max_best_effort_tasks_) {
      break;
    }
    source = group->TakeAdmittedSourceLocked(batch);
  }
  if (!source) {
    group->WorkerWentIdleLocked(worker);
    return AdmittedSource();
  }

  // DidProcessTask lowers these counts. task_priority_ also decides whether the blocking callbacks
  // touch the best-effort counters.
  ++group->num_running_tasks_;
  if (source->priority() == TaskPriority::kBestEffort) ++group->num_running_best_effort_tasks_;
  task_priority_ = source->priority();
  shutdown_behavior_ = source->shutdown_behavior();
  return source;
}

void WorkerThreadDelegate::DidProcessTask(AdmittedSource source) {
  ThreadGroupImpl* const group = group_.get();
  // The source's lock comes before the group's.
  std::optional<WorkSource::Transaction> transaction;
  if (source) transaction.emplace(source.get());
  WorkerCommandBatch batch(group);
  LockScope lock(group->lock_);
  // Lowers the best-effort count by task_priority_, not by source, because the source may be empty
  // after the run.
  --group->num_running_tasks_;
  if (task_priority_ == TaskPriority::kBestEffort) --group->num_running_best_effort_tasks_;
  task_priority_.reset();
  shutdown_behavior_.reset();
  if (source) group->RequeueSourceLocked(std::move(source), std::move(*transaction), batch);
}

// UpdateThreadType runs before the group lock is taken. A will-block scope raises max_tasks_ at
// once and may start workers. A may-block scope is only counted as unresolved, leaving
// RaiseTaskBudgetLocked to raise the budget later.
void WorkerThreadDelegate::BlockingStarted(BlockingKind kind) {
  worker_->UpdateThreadType();
  ThreadGroupImpl* const group = group_.get();
  WorkerCommandBatch batch(group);
  LockScope lock(group->lock_);
  blocking_start_time_ = MonotonicTime::Now();
  // For a best-effort task the best-effort budget is never raised here; whatever the kind, the
  // scope only counts as unresolved.
  if (RunsBestEffortTaskLocked()) ++group->num_unresolved_best_effort_may_block_;
  if (kind == BlockingKind::kWillBlock) {
    incremented_max_tasks_ = true;
    ++group->max_tasks_;
    group->TopUpWorkersLocked(batch);
  } else {
    ++group->num_unresolved_may_block_;
  }
  group->MaybeScheduleAdjustMaxTasksLocked(batch);
}

// Does nothing if this scope's budget was already raised. Otherwise it moves the scope's
// unresolved count into a raised max_tasks_, as if the scope had started as will-block.
void WorkerThreadDelegate::BlockingTypeUpgraded() {
  ThreadGroupImpl* const group = group_.get();
  WorkerCommandBatch batch(group);
  LockScope lock(group->lock_);
  if (incremented_max_tasks_) return;
  --group->num_unresolved_may_block_;
  incremented_max_tasks_ = true;
  ++group->max_tasks_;
  group->TopUpWorkersLocked(batch);
}

// For each budget, lowers it if this scope raised it and otherwise lowers its unresolved count. It
// then clears both flags for the next scope. The null start time marks the worker as not blocked.
void WorkerThreadDelegate::BlockingEnded() {
  ThreadGroupImpl* const group = group_.get();
  LockScope lock(group->lock_);
  blocking_start_time_ = MonotonicTime();
  if (incremented_max_tasks_) {
    --group->max_tasks_;
  } else {
    --group->num_unresolved_may_block_;
  }
  if (RunsBestEffortTaskLocked()) {
    if (incremented_max_best_effort_tasks_) {
      --group->max_best_effort_tasks_;
    } else {
      --group->num_unresolved_best_effort_may_block_;
    }
  }
  incremented_max_tasks_ = false;
  incremented_max_best_effort_tasks_ = false;
}

bool WorkerThreadDelegate::BlockedForAtLeastLocked(Duration threshold, MonotonicTime now) const {
  // A null start time means no open blocking scope, which never counts as blocked.
  return !blocking_start_time_.is_null() && now - blocking_start_time_ >= threshold;
}

// Raises each budget not yet raised for this scope; the best-effort budget only for a best-effort
// task. Inside a scope the flag records the raise and replaces the unresolved count, so
// BlockingEnded lowers it. Outside a scope the flags stay false.
void WorkerThreadDelegate::RaiseTaskBudgetLocked() {
  ThreadGroupImpl* const group = group_.get();
  const bool blocking = !blocking_start_time_.is_null();
  if (!incremented_max_tasks_) {
    ++group->max_tasks_;
    if (blocking) {
      incremented_max_tasks_ = true;
      --group->num_unresolved_may_block_;
    }
  }
  if (RunsBestEffortTaskLocked() && !incremented_max_best_effort_tasks_) {
    ++group->max_best_effort_tasks_;
    if (blocking) {
      incremented_max_best_effort_tasks_ = true;
      --group->num_unresolved_best_effort_may_block_;
    }
  }
}

}  // namespace base
