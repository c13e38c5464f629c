/*
 * Admits work sources to the pool, runs their tasks, and tells shutdown and flushes when pooled
 * work is done. One atomic word holds the shutdown-begun bit and a count of blocking items. Each
 * admitted block-shutdown source holds one item until RetireSource, and each skip-on-shutdown task
 * holds one while it runs. AdmitSource, RunNextFromSource and RetireSource bracket a source's life
 * and count unfinished sources, which Flush and FlushAsync wait on. RunTask sets the thread's task
 * priority, sequence stamp, values and current runner, then runs the task in a frame named by its
 * shutdown behaviour.
 */
#include "base/task/thread_pool/task_tracker.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_local_value_map.h"
#include "base/task/sequence_stamp.h"
#include "base/task/task_runner.h"
#include "base/threading/thread_local_slot.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

constexpr char kRunTaskEventName[] = "ThreadPool_RunTask";

// Nested record of a pooled task in the run's trace event, and its fields.
// Values are stored plus one so that 0 reads as unset.
constexpr uint32_t kPoolTaskField = 1029;
constexpr uint32_t kPoolTaskPriorityField = 1;
constexpr uint32_t kPoolTaskModeField = 2;
constexpr uint32_t kPoolTaskSequenceField = 3;
constexpr uint32_t kPoolTaskShutdownBehaviorField = 4;

// A function-local static, so the slot is created once, on first use, and shared by every thread,
// each of which sees its own value.
ThreadLocalSlot& TaskPrioritySlot() {
  static ThreadLocalSlot slot;
  return slot;
}

// The slot holds the priority plus one, so that null means none.
void* EncodePriority(TaskPriority priority) {
  // Without the offset, a priority whose value is zero would be stored as null and read back as no
  // priority.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(priority) + 1);
}

const TraceCategory* TopLevelCategory() {
  static const TraceCategory* const category = GetTraceCategory("toplevel");
  return category;
}

const TraceCategory* SchedulerCategory() {
  static const TraceCategory* const category = GetTraceCategory("scheduler");
  return category;
}

// What the run's trace event tells about the task besides the task itself.
struct RunDescription {
  TaskPriority priority;
  WorkSourceMode mode;
  ShutdownBehavior behavior;
  SequenceStamp stamp;
};

void BeginRunTaskEvent(const TaskTracer& tracer, const PendingTask& task,
                       const RunDescription& description) {
  TraceEventHandle event = TraceLog::AddTraceEventViaOverride(
      TraceLog::kPhaseBegin, TopLevelCategory(), kRunTaskEventName, nullptr, 0, false);
  if (!event) return;
  TraceEventRecord& record = *event.record();
  WriteTaskPostedFrom(record, task);
  tracer.WriteTerminatingFlow(record, task);
  tracer.WriteIpcArguments(record, task);
  // The pooled-task record is added only when the scheduler category is enabled too.
  if (SchedulerCategory()->state() != 0) {
    TraceEventRecord* pool_task = record.BeginNested(kPoolTaskField);
    pool_task->AppendUint(kPoolTaskPriorityField, static_cast<uint64_t>(description.priority) + 1);
    pool_task->AppendUint(kPoolTaskModeField, static_cast<uint64_t>(description.mode) + 1);
    pool_task->AppendUint(kPoolTaskShutdownBehaviorField,
                          static_cast<uint64_t>(description.behavior) + 1);
    if (description.stamp.IsValid()) {
      pool_task->AppendInt(kPoolTaskSequenceField, description.stamp.value());
    }
  }
  // Hands the begin event to the trace log; its slice stays open until the end event written after
  // the task.
  event.Release();
}

void RunTracedTask(const TaskTracer& tracer, PendingTask& task, const RunDescription& description) {
  // Read once before running, so an end event is written only for a run that tried to write a
  // begin.
  const bool traced = TopLevelCategory()->state() != 0;
  if (traced) BeginRunTaskEvent(tracer, task, description);
  tracer.RunTask(task);
  // A trace that stopped meanwhile has dropped the open slice.
  if (traced && TopLevelCategory()->state() != 0) {
    TraceLog::AddTraceEventViaOverride(TraceLog::kPhaseEnd, TopLevelCategory(), kRunTaskEventName,
                                       nullptr, 0, false)
        .Release();
  }
}

// One function per shutdown behaviour, so that a crash stack shows which
// behaviour the running task had.
[[gnu::noinline]] void RunContinueOnShutdown(const TaskTracer& tracer, PendingTask& task,
                                             const RunDescription& description) {
  RunTracedTask(tracer, task, description);
  // The empty asm after the call keeps it from being a tail call and keeps the three identical
  // bodies apart, so this frame stays on the stack while the task runs.
  asm volatile("");
}

[[gnu::noinline]] void RunSkipOnShutdown(const TaskTracer& tracer, PendingTask& task,
                                         const RunDescription& description) {
  RunTracedTask(tracer, task, description);
  asm volatile("");
}

[[gnu::noinline]] void RunBlockShutdown(const TaskTracer& tracer, PendingTask& task,
                                        const RunDescription& description) {
  RunTracedTask(tracer, task, description);
  asm volatile("");
}

}  // namespace

std::optional<TaskPriority> GetTaskPriorityForCurrentThread() {
  const uintptr_t value = reinterpret_cast<uintptr_t>(TaskPrioritySlot().Get());
  if (value == 0) return std::nullopt;
  return static_cast<TaskPriority>(value - 1);
}

namespace internal {

ScopedTaskPriority::ScopedTaskPriority(TaskPriority priority)
    : previous_(TaskPrioritySlot().Get()) {
  TaskPrioritySlot().Set(EncodePriority(priority));
}

ScopedTaskPriority::~ScopedTaskPriority() { TaskPrioritySlot().Set(previous_); }

}  // namespace internal

TaskTracker::TaskTracker() = default;

TaskTracker::~TaskTracker() = default;

AdmittedSource TaskTracker::AdmitSource(RefPtr<WorkSource> source) {
  if (source->shutdown_behavior() == ShutdownBehavior::kBlockShutdown) {
    // A block-shutdown source is admitted even after shutdown has begun, adding one item (2 in the
    // word) that RetireSource gives back.
    const int32_t old = shutdown_word_.fetch_add(2);
    // Let a shutdown that has begun finish setting up its event first.
    if ((old & 1) != 0) {
      // StartShutdown holds this lock from creating the event until it sets the bit, so taking the
      // lock here waits until the event exists for EndBlockingItem to signal.
      LockScope wait_for_setup(shutdown_lock_);
    }
  } else if (ShutdownBegun()) {
    return AdmittedSource();
  }
  unfinished_sources_.fetch_add(1);
  return AdmittedSource(std::move(source), this);
}

AdmittedSource TaskTracker::RunNextFromSource(AdmittedSource source) {
  CHECK(source);
  const ShutdownBehavior behavior = source->shutdown_behavior();
  bool may_run = true;
  switch (behavior) {
    case ShutdownBehavior::kSkipWhenShuttingDown:
      // If shutdown had begun, the item just taken is handed back at once and the task is not run.
      if ((shutdown_word_.fetch_add(2) & 1) != 0) {
        EndBlockingItem();
        may_run = false;
      }
      break;
    case ShutdownBehavior::kBlockShutdown:
      break;
    case ShutdownBehavior::kRunIfNotShuttingDown:
      // These tasks hold no blocking item, so shutdown never waits for them.
      may_run = !ShutdownBegun();
      break;
  }

  WorkSource::Transaction transaction(source.get());
  // When running is refused, Clear returns one task that frees the queued tasks, and RunTask runs
  // that task in their place.
  PendingTask task = may_run ? source->TakeTask(&transaction) : source->Clear(&transaction);
  const TaskOptions options = source->options();
  transaction.Close();

  RunTask(std::move(task), *source.get(), options);

  // Only a task admitted above holds a blocking item to give back; a
  // skipped one gave its item back already.
  if (behavior == ShutdownBehavior::kSkipWhenShuttingDown && may_run) EndBlockingItem();

  // False means the source has nothing left to queue; the local handle is released on return.
  if (!source.DidProcessTask()) return AdmittedSource();
  return source;
}

void TaskTracker::RunTask(PendingTask task, WorkSource& source, const TaskOptions& options) {
  const WorkSource::RunEnvironment environment = source.GetRunEnvironment();
  TaskScope task_scope(environment.stamp);
  internal::ScopedTaskPriority priority_scope(options.priority);

  std::optional<SequenceLocalValueMap> temporary_values;
  SequenceLocalValueMap* values = environment.values;
  // A source without its own values gets a fresh map that lives only for this task.
  if (values == nullptr) values = &temporary_values.emplace();
  SequenceLocalValueScope values_scope(values);

  std::optional<CurrentSequenceTaskRunnerScope> sequence_runner_scope;
  std::optional<CurrentThreadTaskRunnerScope> thread_runner_scope;
  TaskRunner* const runner = source.task_runner();
  // The cast depends on the mode matching the kind of runner the source was built with; parallel
  // sources and null runners get no current-runner scope.
  if (runner != nullptr && source.mode() == WorkSourceMode::kSequenced) {
    sequence_runner_scope.emplace(
        RefPtr<SequencedTaskRunner>(static_cast<SequencedTaskRunner*>(runner)));
  } else if (runner != nullptr && source.mode() == WorkSourceMode::kSingleThread) {
    thread_runner_scope.emplace(
        RefPtr<SingleThreadTaskRunner>(static_cast<SingleThreadTaskRunner*>(runner)));
  }

  const RunDescription description{options.priority, source.mode(), options.shutdown_behavior(),
                                   environment.stamp};
  switch (description.behavior) {
    case ShutdownBehavior::kRunIfNotShuttingDown:
      RunContinueOnShutdown(tracer_, task, description);
      break;
    case ShutdownBehavior::kSkipWhenShuttingDown:
      RunSkipOnShutdown(tracer_, task, description);
      break;
    case ShutdownBehavior::kBlockShutdown:
      RunBlockShutdown(tracer_, task, description);
      break;
  }
  // The callback and its bound arguments die while the scopes still stand.
  task.task.Reset();
}

void TaskTracker::RetireSource(const WorkSource& source) {
  if (source.shutdown_behavior() == ShutdownBehavior::kBlockShutdown) EndBlockingItem();
  // Only the call that takes the count from 1 to 0 wakes flushes.
  if (unfinished_sources_.fetch_sub(1) != 1) return;
  RingDeque<OnceClosure> callbacks;
  {
    LockScope lock(flush_lock_);
    flush_condition_.Broadcast();
    // Callbacks are moved out under the lock and run after it is released, so one may call
    // FlushAsync again without deadlocking.
    callbacks = std::move(flush_callbacks_);
  }
  while (!callbacks.empty()) {
    OnceClosure callback = std::move(callbacks.front());
    callbacks.PopFront();
    std::move(callback).Run();
  }
}

bool TaskTracker::MayRunPriority(TaskPriority priority) const {
  switch (can_run_policy_.load()) {
    case CanRunPolicy::kAll:
      return true;
    case CanRunPolicy::kForegroundOnly:
      return priority != TaskPriority::kBestEffort;
    case CanRunPolicy::kNone:
      return false;
  }
  return false;
}

void TaskTracker::EndBlockingItem() {
  // fetch_sub returns the old word, and 3 means shutdown had begun and this was the last item. For
  // example, with two items after shutdown began, 5 goes to 3 with no signal, then 3 goes to 1 and
  // signals. Without the begun bit, 2 goes to 0 and signals nothing.
  if (shutdown_word_.fetch_sub(2) == 3) SignalShutdownEvent();
}

void TaskTracker::SignalShutdownEvent() {
  LockScope lock(shutdown_lock_);
  shutdown_event_->Signal();
}

void TaskTracker::StartShutdown() {
  LockScope lock(shutdown_lock_);
  CHECK(shutdown_event_ == nullptr);
  shutdown_event_ = std::make_unique<WaitableEvent>();
  // The event is created before the bit is set, both under the lock. An old word of 0 means no
  // blocking item, so nothing would signal the event later.
  if (shutdown_word_.fetch_or(1) == 0) shutdown_event_->Signal();
}

void TaskTracker::WaitForShutdown() {
  WaitableEvent* event;
  {
    LockScope lock(shutdown_lock_);
    CHECK(shutdown_event_ != nullptr);
    event = shutdown_event_.get();
  }
  event->Wait();
}

bool TaskTracker::ShutdownBegun() const { return (shutdown_word_.load() & 1) != 0; }

bool TaskTracker::ShutdownFinished() {
  LockScope lock(shutdown_lock_);
  return shutdown_event_ != nullptr && shutdown_event_->IsSignaled();
}

void TaskTracker::FlushAsync(OnceClosure callback) {
  {
    LockScope lock(flush_lock_);
    // Checked under the same lock RetireSource takes to collect callbacks, so a callback queued
    // here is not missed.
    if (unfinished_sources_.load() != 0) {
      flush_callbacks_.PushBack(std::move(callback));
      return;
    }
  }
  std::move(callback).Run();
}

void TaskTracker::Flush() {
  LockScope lock(flush_lock_);
  while (unfinished_sources_.load() != 0) flush_condition_.Wait(flush_lock_);
}

}  // namespace base
