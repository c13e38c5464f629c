/*
 * Drives a sequence manager through a message pump. The pump calls DoWork, which runs up to a
 * batch of tasks chosen by the task source and returns when the pump should wake next; DoIdleWork
 * handles quit-when-idle, run-loop timeouts and timer resolution; Run and Quit implement RunLoop
 * levels on this thread. A work deduplicator shared by ScheduleWork, SetNextDelayedWake and DoWork
 * turns requests into pump wake-ups, and next_delayed_do_work_ remembers the wake-up last handed
 * on so an unchanged one is not sent again. task_execution_allowed_ gates application tasks. The
 * default runner is guarded by lock_ because other threads read it.
 */
#include "base/task/sequence_manager/thread_controller_with_message_pump_impl.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/task/long_task_tracker.h"
#include "base/task/sequence_manager/controller_task_source.h"
#include "base/task/sequence_manager/trace_helpers.h"
#include "base/time/high_resolution_timer.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager::internal {

namespace {

constexpr char kRunTaskEventName[] = "ThreadControllerImpl::RunTask";

// The scheduler's nested record of a task run: the queue's priority (plus
// one, so that 0 stays free for "unknown") and the queue's name id.
constexpr uint32_t kSchedulerTaskField = 1040;
constexpr uint32_t kSchedulerPriorityField = 1;
constexpr uint32_t kSchedulerQueueNameField = 2;

// Example: priority 2 is written as 3; any value at or beyond kQueuePriorityCount is written as 0.
uint64_t SchedulerPriority(QueuePriority priority) {
  return priority < kQueuePriorityCount ? priority + 1u : 0u;
}

}  // namespace

// The deduplicator shares the thread record. The sequence-local map is created here but only put
// in scope at binding.
ThreadControllerWithMessagePumpImpl::ThreadControllerWithMessagePumpImpl(const TicksSource* clock)
    : ThreadController(clock),
      work_deduplicator_(associated_thread_),
      sequence_local_values_(std::make_unique<SequenceLocalValueMap>()) {}

// Teardown order: timer resolution is restored first, the sequence-local scope is dropped before
// the map it points at, then the pump goes; the runner and its scope are cleared under the lock
// because other threads read the runner.
ThreadControllerWithMessagePumpImpl::~ThreadControllerWithMessagePumpImpl() {
  if (high_resolution_timer_active_) ActivateHighResolutionTimer(false);
  sequence_local_scope_.reset();
  sequence_local_values_.reset();
  pump_.reset();
  work_deduplicator_.ReleaseThread();
  LockScope lock(lock_);
  default_task_runner_.reset();
  current_runner_scope_.reset();
}

void ThreadControllerWithMessagePumpImpl::SetBatchSize(int32_t batch_size) {
  work_batch_size_ = batch_size;
}

void ThreadControllerWithMessagePumpImpl::OnTaskQueued(PendingTask& task) {
  task_tracer_.OnTaskQueued("SequenceManager PostTask", task);
}

void ThreadControllerWithMessagePumpImpl::ScheduleWork() {
  // The pump is poked only when RequestWork reports a wake-up is needed, so repeated requests
  // collapse.
  if (work_deduplicator_.RequestWork()) pump_->ScheduleWork();
}

void ThreadControllerWithMessagePumpImpl::SetNextDelayedWake(CachedNow& cached_now,
                                                             std::optional<WakeUp> wake_up) {
  // No wake-up maps to Max, meaning never; an unchanged time returns without touching the pump.
  const MonotonicTime run_time = wake_up.has_value() ? wake_up->time : MonotonicTime::Max();
  if (run_time == next_delayed_do_work_) return;
  next_delayed_do_work_ = run_time;
  // A running or pending DoWork reports the wake-up itself.
  if (!work_deduplicator_.CanSignalDelayedWork()) return;
  NextWorkDue next;
  // Far wake-ups are capped at now plus kMaxDelayedWakeUp; DoWork runs at the cap and reports the
  // remaining wake-up again.
  next.delayed_run_time =
      run_time.is_max() ? run_time : std::min(cached_now.Now() + kMaxDelayedWakeUp, run_time);
  next.recent_now = cached_now.Now();
  pump_->ScheduleWakeAt(next);
}

void ThreadControllerWithMessagePumpImpl::SetTaskSource(ControllerTaskSource* source) {
  task_source_ = source;
}

// Leeway is ignored by this controller.
void ThreadControllerWithMessagePumpImpl::SetTimerLeeway(Duration /*slack*/) {}

void ThreadControllerWithMessagePumpImpl::BindToCurrentThread(std::unique_ptr<MessagePump>&& pump) {
  // Bound first so that IsBoundToCurrentThread holds for the publish below; this controller then
  // becomes the thread's RunLoop delegate.
  associated_thread_->BindToCurrentThread();
  pump_ = std::move(pump);
  RunLoop::SetDelegateForThread(this);
  sequence_local_scope_ = std::make_unique<SequenceLocalValueScope>(sequence_local_values_.get());
  {
    LockScope lock(lock_);
    if (default_task_runner_ != nullptr) PublishDefaultRunnerLocked();
  }
  // A wake-up for work requested before binding is sent now; nothing is scheduled without a pump.
  if (work_deduplicator_.Bind() && pump_ != nullptr) pump_->ScheduleWork();
}

void ThreadControllerWithMessagePumpImpl::AllowTasks(bool allowed) {
  // Allowing requests work and pokes the pump whatever RequestWork returns, so tasks queued while
  // barred get a DoWork.
  if (allowed) {
    work_deduplicator_.RequestWork();
    pump_->ScheduleWork();
  } else {
    work_deduplicator_.BeginWork();
  }
  task_execution_allowed_ = allowed;
}

bool ThreadControllerWithMessagePumpImpl::TasksMayRun() const { return task_execution_allowed_; }

MessagePump* ThreadControllerWithMessagePumpImpl::BoundPump() const { return pump_.get(); }

bool ThreadControllerWithMessagePumpImpl::QuitWhenIdleWanted() {
  // With no run-loop level active, there is nothing to quit.
  if (run_depth_tracker_.depth() == 0) return false;
  return QuitWhenIdleRequested();
}

void ThreadControllerWithMessagePumpImpl::PreferNativeUntil(MonotonicTime until) {
  yield_to_native_until_ = until;
}

void ThreadControllerWithMessagePumpImpl::EnablePeriodicYieldingToNative(Duration interval) {
  periodic_yield_interval_ = interval;
}

void ThreadControllerWithMessagePumpImpl::InstallDefaultRunner(
    RefPtr<SingleThreadTaskRunner> runner) {
  LockScope lock(lock_);
  default_task_runner_ = std::move(runner);
  // The scope sets the calling thread's slots, so only the bound thread may
  // publish; binding publishes a runner installed before it.
  if (associated_thread_->IsBoundToCurrentThread()) PublishDefaultRunnerLocked();
}

void ThreadControllerWithMessagePumpImpl::PublishDefaultRunnerLocked() {
  // The old scope is destroyed before the new one is built, so two scopes never exist at once on
  // this thread.
  current_runner_scope_.reset();
  current_runner_scope_ = std::make_unique<CurrentThreadTaskRunnerScope>(default_task_runner_);
}

bool ThreadControllerWithMessagePumpImpl::RunsTasksInCurrentSequence() {
  return associated_thread_->IsBoundToCurrentThread();
}

RefPtr<SingleThreadTaskRunner> ThreadControllerWithMessagePumpImpl::GetDefaultTaskRunner() {
  LockScope lock(lock_);
  return default_task_runner_;
}

void ThreadControllerWithMessagePumpImpl::PumpNoLongerNeeded() {}

void ThreadControllerWithMessagePumpImpl::AddNestingListener(RunLoopNestingListener* listener) {
  // Only one listener is kept; a later call replaces the earlier one.
  nesting_observer_ = listener;
  // Bound without a pump, the controller runs no loops of this thread.
  if (RunLoop::GetDelegateForThread() == this) RunLoop::AddNestingListener(this);
}

void ThreadControllerWithMessagePumpImpl::RemoveNestingListener(
    RunLoopNestingListener* /*listener*/) {
  // Clears the listener whichever pointer is passed.
  nesting_observer_ = nullptr;
  if (RunLoop::GetDelegateForThread() == this) RunLoop::RemoveNestingListener(this);
}

NextWorkDue ThreadControllerWithMessagePumpImpl::DoWork() {
  // Enters the deduplicator's working state before any task runs; EndWork below closes it, and
  // SetNextDelayedWake leaves the pump alone while it is open.
  work_deduplicator_.BeginWork();
  CachedNow continuation_now(GetClock());
  NextWorkDue result;

  std::optional<WakeUp> next_wake_up;
  {
    TraceScope do_work(SequenceManagerDetailCategory(), "ThreadControllerImpl::DoWork");
    if (task_execution_allowed_) {
      next_wake_up = RunBatch();
    } else {
      TraceScope disallowed(BaseCategory(), "ThreadController: application tasks disallowed");
      // While barred, the only wake-up reported is this level's timeout, if any, so a timed Run
      // still ends.
      if (!quit_run_loop_after_.is_max()) {
        next_wake_up = WakeUp();
        next_wake_up->time = quit_run_loop_after_;
      }
    }
  }

  // Yields while now is before the PreferNativeUntil deadline; a null deadline never yields.
  const bool yield_until =
      !yield_to_native_until_.is_null() && continuation_now.Now() < yield_to_native_until_;
  // Batches are never time-sliced, so their measured time is zero and only
  // an interval of zero or less yields.
  const bool yield_periodically =
      !periodic_yield_interval_.is_max() && periodic_yield_interval_ <= Duration();
  result.yield_to_native = yield_until || yield_periodically;
  if (result.yield_to_native) {
    TraceScope yield(SequenceManagerDetailCategory(), "ThreadControllerImpl_YieldToNative");
  }

  // A null time means an immediate wake-up. When EndWork returns false, the result carries only
  // the yield flag.
  const bool next_is_immediate = next_wake_up.has_value() && next_wake_up->time.is_null();
  if (!work_deduplicator_.EndWork(next_is_immediate)) return result;

  // No pending work: remember never, so a later SetNextDelayedWake with no wake-up returns early.
  if (!next_wake_up.has_value()) {
    next_delayed_do_work_ = MonotonicTime::Max();
    result.delayed_run_time = MonotonicTime::Max();
    return result;
  }
  next_delayed_do_work_ = next_wake_up->time;
  // A run-loop timeout earlier than the next task wins; if it has already passed, no wake-up is
  // reported and the timeout check in DoIdleWork ends the level.
  if (quit_run_loop_after_ < next_delayed_do_work_) {
    next_delayed_do_work_ = quit_run_loop_after_;
    if (continuation_now.Now() >= quit_run_loop_after_) {
      result.delayed_run_time = MonotonicTime::Max();
      return result;
    }
  }
  // Capped as in SetNextDelayedWake; an immediate wake-up keeps its null time, since that is below
  // the cap.
  result.delayed_run_time =
      std::min(continuation_now.Now() + kMaxDelayedWakeUp, next_delayed_do_work_);
  result.recent_now = continuation_now.Now();
  return result;
}

std::optional<WakeUp> ThreadControllerWithMessagePumpImpl::RunBatch() {
  std::optional<CachedNow> selection_now;
  // Runs at most work_batch_size_ tasks; a size of zero or less runs none and only computes the
  // next wake-up.
  for (int32_t i = 0; i < work_batch_size_; ++i) {
    // A fresh clock reading on each pass, because each task takes time; the last reading is reused
    // after the loop.
    selection_now.emplace(GetClock());
    run_depth_tracker_.WorkItemStarted(*selection_now);
    std::optional<ChosenTask> chosen =
        task_source_->SelectNextTask(*selection_now, SelectTaskOption::kDefault);
    CachedNow selected_now(GetClock());
    // Only an immediate task passes its queue time to the depth tracker; a delayed task or an
    // empty selection passes a null time.
    const bool no_delay = chosen.has_value() && chosen->task->delayed_run_time.is_null();
    run_depth_tracker_.ApplicationTaskChosen(no_delay ? chosen->task->queue_time : MonotonicTime(),
                                             selected_now);
    // Nothing ready: the work item is closed here, because RunChosenTask, which normally closes
    // it, is not called.
    if (!chosen.has_value()) {
      run_depth_tracker_.WorkItemEnded(selected_now);
      break;
    }
    RunChosenTask(*chosen);
    // A task quit this level; no more tasks run and no wake-up is reported.
    if (quit_pending_) break;
  }
  if (quit_pending_) return std::nullopt;
  // Entered again because a task that runs a nested loop reaches DoWork, and so EndWork, on this
  // same deduplicator.
  work_deduplicator_.BeginWork();
  if (!selection_now.has_value()) selection_now.emplace(GetClock());
  // Called before NextPendingWakeUp, so the wake-up is computed after the front has been cleared.
  task_source_->DropCancelledDelayedAtFront(*selection_now);
  return task_source_->NextPendingWakeUp(*selection_now, SelectTaskOption::kDefault);
}

void ThreadControllerWithMessagePumpImpl::RunChosenTask(ChosenTask& chosen) {
  // A nested RunLoop must allow application tasks explicitly.
  const bool saved_allowed = task_execution_allowed_;
  task_execution_allowed_ = false;
  {
    TraceScope run_task(DevtoolsTimelineCategory(), "RunTask");
    {
      // The tracker reads the controller's clock, so time a task moves on a fake clock counts
      // toward a long task.
      LongTaskTracker long_task_tracker(GetClock(), *chosen.task, &task_tracer_);
      // Read before the task runs; a begin is written only if top-level tracing was on at that
      // point.
      const bool traced = TopLevelCategory()->state() != 0;
      if (traced) BeginRunTaskEvent(chosen);
      task_tracer_.RunTask(*chosen.task);
      // Ended only while still tracing; a trace that stopped meanwhile has
      // dropped the open slice.
      if (traced && TopLevelCategory()->state() != 0) {
        TraceLog::AddTraceEventViaOverride(TraceLog::kPhaseEnd, TopLevelCategory(),
                                           kRunTaskEventName, nullptr, 0, false)
            .Release();
      }
    }
    // One reading after the task, shared by the task source and the depth tracker so both see the
    // same end time.
    CachedNow after_run(GetClock());
    task_source_->DidRunTask(after_run);
    run_depth_tracker_.WorkItemEnded(after_run);
  }
  // Restores this level's setting, even if a nested Run inside the task changed it.
  task_execution_allowed_ = saved_allowed;
}

void ThreadControllerWithMessagePumpImpl::BeginRunTaskEvent(const ChosenTask& chosen) {
  // Written through the handle so fields can be appended to its record before Release.
  TraceEventHandle event = TraceLog::AddTraceEventViaOverride(
      TraceLog::kPhaseBegin, TopLevelCategory(), kRunTaskEventName, nullptr, 0, false);
  // No handle means the event was not recorded, so nothing more is written.
  if (!event) return;
  TraceEventRecord& record = *event.record();
  const PendingTask& task = *chosen.task;
  WriteTaskPostedFrom(record, task);
  task_tracer_.WriteTerminatingFlow(record, task);
  task_tracer_.WriteIpcArguments(record, task);
  // A callback supplied with the chosen task, if set, adds its own fields.
  if (chosen.trace_callback) chosen.trace_callback.Run(record, task);
  // The scheduler record is written only while its category is on; priority is shifted by
  // SchedulerPriority.
  if (SchedulerCategory()->state() != 0) {
    TraceEventRecord* scheduler = record.BeginNested(kSchedulerTaskField);
    scheduler->AppendUint(kSchedulerPriorityField, SchedulerPriority(chosen.priority));
    scheduler->AppendUint(kSchedulerQueueNameField, static_cast<uint64_t>(chosen.queue_name));
  }
  event.Release();
}

bool ThreadControllerWithMessagePumpImpl::DoIdleWork() {
  TraceScope idle_work(SequenceManagerCategory(), "SequenceManager::DoIdleWork");
  // The timer is switched only when the wanted state changes, so activations and deactivations
  // stay paired; the destructor undoes one left active.
  const bool high_resolution = task_source_->AnyHighResolutionPending();
  if (high_resolution != high_resolution_timer_active_) {
    high_resolution_timer_active_ = high_resolution;
    ActivateHighResolutionTimer(high_resolution);
  }
  // Idle processing produced work: poke the pump and skip the quit checks.
  if (task_source_->OnIdle()) {
    pump_->ScheduleWork();
    return false;
  }
  CachedNow now(GetClock());
  // Quits this level when its timeout has passed or a quit-when-idle was requested.
  if ((!quit_run_loop_after_.is_max() && now.Now() >= quit_run_loop_after_) ||
      QuitWhenIdleRequested()) {
    Quit();
  }
  // Closed before OnGoingIdle, so the tracker's idle transition falls outside the slice.
  idle_work.Close();
  run_depth_tracker_.OnGoingIdle(now);
  return false;
}

void ThreadControllerWithMessagePumpImpl::WillWaitForWork() {
  CachedNow now(GetClock());
  run_depth_tracker_.OnGoingIdle(now);
}

void ThreadControllerWithMessagePumpImpl::NativeWorkBegins() {
  CachedNow now(GetClock());
  run_depth_tracker_.WorkItemStarted(now);
}

void ThreadControllerWithMessagePumpImpl::NativeWorkEnds() {
  CachedNow now(GetClock());
  run_depth_tracker_.WorkItemEnded(now);
}

void ThreadControllerWithMessagePumpImpl::Run(bool application_tasks_allowed, Duration timeout) {
  CHECK(pump_ != nullptr);
  CachedNow now(GetClock());
  const MonotonicTime saved_quit_after = quit_run_loop_after_;
  // Example: a 2 s timeout at now 5 s gives a deadline of 7 s; the outer level's deadline comes
  // back when this Run returns.
  quit_run_loop_after_ = timeout.is_max() ? MonotonicTime::Max() : now.Now() + timeout;
  run_depth_tracker_.LoopStarted(RunDepthState::kBetweenWorkItems, now);
  quit_pending_ = false;
  // Only a level that turns application tasks on turns them back off; otherwise the caller's
  // setting is left as it is.
  if (application_tasks_allowed && !task_execution_allowed_) {
    task_execution_allowed_ = true;
    pump_->Run(this);
    task_execution_allowed_ = false;
  } else {
    pump_->Run(this);
  }
  run_depth_tracker_.LoopEnded();
  // Cleared so a Quit of this level does not cut short the outer level's batch, which checks
  // quit_pending_ after each task.
  quit_pending_ = false;
  quit_run_loop_after_ = saved_quit_after;
}

void ThreadControllerWithMessagePumpImpl::Quit() {
  // RunBatch sees this after the current task and skips the rest of the batch.
  quit_pending_ = true;
  pump_->Quit();
}

void ThreadControllerWithMessagePumpImpl::ScheduleWorkForNestedLoop() {
  // Same deduplication as ScheduleWork.
  if (work_deduplicator_.RequestWork()) pump_->ScheduleWork();
}

void ThreadControllerWithMessagePumpImpl::NestedLoopBegins() {
  // Forwarded only to the single listener set through AddNestingListener, if any.
  if (nesting_observer_ != nullptr) nesting_observer_->NestedLoopBegins();
}

void ThreadControllerWithMessagePumpImpl::NestedLoopEnds() {
  if (nesting_observer_ != nullptr) nesting_observer_->NestedLoopEnds();
}

}  // namespace base::sequence_manager::internal
