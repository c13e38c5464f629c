/*
 * Runs a thread's task queues for a thread controller. The controller calls SelectNextTask to get
 * a task and DidRunTask after running it, and each chosen task stays on an execution stack in
 * between, so tasks of nested loops stack on top of outer ones. Before choosing, immediate work is
 * reloaded and due delayed tasks are moved in from the two wake-up queues. Non-nestable tasks met
 * inside a nested loop are held and put back in order when the depth returns to zero. Queues pass
 * from active to gracefully retiring to pending deletion, and CleanUpQueues frees them after a
 * task at nesting depth zero; an optional clock source replaces the default clock and takes over
 * delayed wake-ups.
 */
#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/random/random.h"
#include "base/task/current_thread.h"
#include "base/task/sequence_manager/clock_source.h"
#include "base/task/sequence_manager/task_observers.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_description.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/trace_helpers.h"
#include "base/threading/platform_thread.h"

namespace base::sequence_manager::internal {

namespace {

// The rate at which tasks measured for task time observers also get their
// thread time measured: 1 in 10,000 managers samples every task.
double ComputeThreadTimeSamplingRate(const SequenceManagerSettings& settings) {
  // Zero turns thread-time sampling off. A positive rate is returned only when randomised_sampling
  // is set, which is also the only case in which MainThreadOnly creates the random generator that
  // DecideTaskClocking draws from.
  if (!settings.randomised_sampling || !ThreadCpuTime::IsSupported()) return 0;
  constexpr uint64_t kMantissaMask = (uint64_t{1} << 53) - 1;
  // Keeps the low 53 bits and scales them by 2^-53, which gives a uniform double in [0, 1) whose
  // every value is exactly representable. For example, a draw of 0.00005 selects full sampling,
  // and a draw of 0.3 selects 1%.
  const double draw = static_cast<double>(RandomUint64() & kMantissaMask) * 0x1.0p-53;
  return draw < 0.0001 ? 1.0 : 0.01;
}

// A description written as JSON when the trace event is exported.
class SnapshotArgument final : public TraceArgumentValue {
 public:
  explicit SnapshotArgument(std::string json) : json_(std::move(json)) {}
  void AppendAsTraceFormat(std::string* out) const override { out->append(json_); }

 private:
  // Built once at construction and appended unchanged each time the trace argument is exported.
  const std::string json_;
};

// Appends "0x" and the hexadecimal digits of `value` (no leading zeros) to
// `out`, right to left from `end`; returns the new start.
char* PutHexRightToLeft(char* end, uintptr_t value) {
  // Writes the least significant digit first, and the do-while makes zero yield "0x0". For 0x2A
  // the bytes go in backwards as 'A', '2', 'x', '0', which leaves "0x2A" at the returned start.
  // The caller must leave room for up to 16 digits plus the two-byte prefix for a 64-bit value.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  do {
    *--end = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  *--end = 'x';
  *--end = '0';
  return end;
}

}  // namespace

// Wall time comes from cached_now, which is shared with the rest of the selection pass. Thread CPU
// time is read only for tasks that sampling picked.
void SequenceManagerImpl::TaskClocking::Start(CachedNow& cached_now) {
  state = State::kRunning;
  if (want_wall_time) start_time = cached_now.Now();
  if (want_thread_time) start_thread_time = ThreadCpuTime::NowViaHook();
}

// Idempotent: once the state is finished, later calls keep the first end times, so ending from
// more than one path cannot move them.
void SequenceManagerImpl::TaskClocking::End(CachedNow& cached_now) {
  if (state == State::kFinished) return;
  state = State::kFinished;
  if (want_wall_time) end_time = cached_now.Now();
  if (want_thread_time) end_thread_time = ThreadCpuTime::NowViaHook();
}

SequenceManagerImpl::MainThreadOnly::MainThreadOnly(SequenceManagerImpl* manager,
                                                    const RefPtr<BoundThreadRecord>& thread,
                                                    const SequenceManagerSettings& settings)
    : default_clock(settings.clock),
      wake_up_queue(std::make_unique<DefaultWakeUpQueue>(thread, manager)),
      non_waking_wake_up_queue(std::make_unique<NonWakingWakeUpQueue>(thread)) {
  // The generator exists only with randomised_sampling. DecideTaskClocking CHECKs for it whenever
  // the sampling rate is positive, and ComputeThreadTimeSamplingRate returns a positive rate only
  // in that same case.
  if (settings.randomised_sampling) random_generator.emplace(RandomUint64(), RandomUint64());
}

SequenceManagerImpl::MainThreadOnly::~MainThreadOnly() = default;

// associated_thread_ is read from the controller before the controller is moved into controller_.
// This is correct only if the members are declared in this order.
SequenceManagerImpl::SequenceManagerImpl(std::unique_ptr<ThreadController> controller,
                                         const SequenceManagerSettings& settings)
    : associated_thread_(controller->associated_thread()),
      controller_(std::move(controller)),
      settings_(settings),
      thread_time_sampling_rate_(ComputeThreadTimeSamplingRate(settings)),
      add_queue_time_to_tasks_(settings.add_queue_time_to_tasks ? 1 : 0),
      reload_flags_(associated_thread_),
      main_thread_only_(this, associated_thread_, settings),
      current_clock_(settings.clock) {
  if (SequenceManagerDetailCategory()->state() != 0) {
    TraceLog::AddTraceEvent(TraceLog::kPhaseObjectCreated, SequenceManagerDetailCategory(),
                            "SequenceManager", nullptr, reinterpret_cast<uintptr_t>(this), 0,
                            PlatformThread::CurrentId(), MonotonicTime::Now(), nullptr,
                            TraceLog::kFlagHasId);
  }
  main_thread_only_.selector.SetSelectorListener(this);
  // The first reclaim is due one kReclaimMemoryInterval after construction. SelectNextTask flags
  // it once a cached reading passes that time, and MaybeReclaimMemory moves the due time forward.
  main_thread_only_.next_time_to_reclaim_memory = Now() + kReclaimMemoryInterval;
  controller_->SetTaskSource(this);
}

SequenceManagerImpl::~SequenceManagerImpl() {
  if (SequenceManagerDetailCategory()->state() != 0) {
    TraceLog::AddTraceEvent(TraceLog::kPhaseObjectDeleted, SequenceManagerDetailCategory(),
                            "SequenceManager", nullptr, reinterpret_cast<uintptr_t>(this), 0,
                            PlatformThread::CurrentId(), MonotonicTime::Now(), nullptr,
                            TraceLog::kFlagHasId);
  }
  // Copied: unregistering destroys tasks, whose destructors may reach back.
  const std::vector<TaskQueueImpl*> active(main_thread_only_.active_queues.begin(),
                                           main_thread_only_.active_queues.end());
  for (TaskQueueImpl* queue : active) {
    main_thread_only_.selector.RemoveQueue(queue);
    queue->UnregisterTaskQueue();
  }
  controller_->PumpNoLongerNeeded();
  // Clearing the graceful-shutdown map destroys the queues it still owns. active_queues holds only
  // raw pointers, so clearing it destroys nothing.
  main_thread_only_.active_queues.clear();
  main_thread_only_.queues_to_gracefully_shutdown.clear();
  main_thread_only_.selector.SetSelectorListener(nullptr);
  // Mirrors FinishSetupOnOwnerThread. The listener is removed only if it was added, and the
  // current manager is cleared only when a pump is bound, the same condition under which it was
  // set.
  if (main_thread_only_.nesting_listener_added) controller_->RemoveNestingListener(this);
  main_thread_only_.destruction_observers.ForEach(
      [](DestructionObserver* observer) { observer->WillDestroyCurrentMessageLoop(); });
  if (controller_->BoundPump() != nullptr) {
    base::internal::SetCurrentSequenceManager(nullptr, settings_.message_pump_type);
  }
  // Done last, so weak handles still resolve while the observers and queues above are being torn
  // down.
  weak_factory_.InvalidateWeakHandles();
}

std::unique_ptr<SequenceManagerImpl> CreateUnboundSequenceManagerImpl(
    std::unique_ptr<ThreadController> controller, const SequenceManagerSettings& settings) {
  return std::make_unique<SequenceManagerImpl>(std::move(controller), settings);
}

void SequenceManagerImpl::BindToCurrentThread() {
  // Both binding paths end in FinishSetupOnOwnerThread. This one binds only the thread record,
  // while AttachMessagePump binds the controller together with a pump.
  associated_thread_->BindToCurrentThread();
  FinishSetupOnOwnerThread();
}

void SequenceManagerImpl::AttachMessagePump(std::unique_ptr<MessagePump>&& pump) {
  controller_->BindToCurrentThread(std::move(pump));
  FinishSetupOnOwnerThread();
}

// Must run on the owner thread after binding. It registers for nested-loop notices, which drive
// nesting_depth, and records the registration so the destructor knows to remove it.
void SequenceManagerImpl::FinishSetupOnOwnerThread() {
  controller_->AddNestingListener(this);
  main_thread_only_.nesting_listener_added = true;
  if (controller_->BoundPump() != nullptr) {
    base::internal::SetCurrentSequenceManager(this, settings_.message_pump_type);
  }
}

RefPtr<SingleThreadTaskRunner> SequenceManagerImpl::CurrentTaskRunner() const {
  // The back of the stack is the innermost task, and under nested loops the outer tasks sit below
  // it. The stack is empty outside any task.
  if (main_thread_only_.task_execution_stack.empty()) return nullptr;
  return main_thread_only_.task_execution_stack.back().task.task_runner;
}

void SequenceManagerImpl::SetNestingListener(SequenceManagerNestingListener* listener) {
  main_thread_only_.nesting_listener = listener;
}

void SequenceManagerImpl::AddTaskTimeListener(TaskTimeObserver* observer) {
  main_thread_only_.task_time_observers.Add(observer);
}

void SequenceManagerImpl::RemoveTaskTimeListener(TaskTimeObserver* observer) {
  main_thread_only_.task_time_observers.Remove(observer);
}

void SequenceManagerImpl::AddTaskListener(TaskObserver* observer) {
  main_thread_only_.task_observers.Add(observer);
}

void SequenceManagerImpl::RemoveTaskListener(TaskObserver* observer) {
  main_thread_only_.task_observers.Remove(observer);
}

void SequenceManagerImpl::AddDestructionObserver(DestructionObserver* observer) {
  main_thread_only_.destruction_observers.Add(observer);
}

void SequenceManagerImpl::RemoveDestructionObserver(DestructionObserver* observer) {
  main_thread_only_.destruction_observers.Remove(observer);
}

// The new clock is published last: the source learns its manager and the controller switches
// before current_clock_ is stored with release, which pairs with the acquire load in GetClock. A
// non-null time_domain changes how NextPendingWakeUp, SetWakeUp, ApplyDefaultLeeway and OnIdle
// behave.
void SequenceManagerImpl::SetClockSource(ClockSource* source) {
  source->OnAssignedToSequenceManager(this);
  controller_->SetClock(source);
  main_thread_only_.time_domain = source;
  current_clock_.store(source, std::memory_order_release);
}

void SequenceManagerImpl::ResetClockSource() {
  // Restores the clock from the settings. With time_domain null again, delayed wake-ups go back to
  // the controller and tasks get the default leeway.
  controller_->SetClock(main_thread_only_.default_clock);
  current_clock_.store(main_thread_only_.default_clock, std::memory_order_release);
  main_thread_only_.time_domain = nullptr;
}

const TicksSource* SequenceManagerImpl::GetClock() const {
  return current_clock_.load(std::memory_order_acquire);
}

MonotonicTime SequenceManagerImpl::Now() const { return GetClock()->ReadTicks(); }

std::optional<WakeUp> SequenceManagerImpl::NextDelayedWakeUp() const {
  return main_thread_only_.wake_up_queue->EarliestWakeUp();
}

void SequenceManagerImpl::InstallDefaultRunner(RefPtr<SingleThreadTaskRunner> runner) {
  controller_->InstallDefaultRunner(std::move(runner));
}

void SequenceManagerImpl::ReclaimMemory() {
  // One cached reading serves every queue in the sweep. Gracefully retiring queues are added
  // because they still hold tasks until CleanUpQueues releases them.
  CachedNow cached_now(GetClock());
  // Copied: destroying swept tasks may unregister queues meanwhile.
  std::vector<TaskQueueImpl*> queues(main_thread_only_.active_queues.begin(),
                                     main_thread_only_.active_queues.end());
  for (const auto& [queue, owner] : main_thread_only_.queues_to_gracefully_shutdown) {
    queues.push_back(queue);
  }
  for (TaskQueueImpl* queue : queues) {
    queue->ReclaimMemory(cached_now.Now());
    // Besides the queue's own sweep, a cancelled task at the front of either work queue is
    // dropped; a null work queue is skipped.
    if (WorkQueue* work_queue = queue->delayed_work_queue()) work_queue->DropCancelledFront();
    if (WorkQueue* work_queue = queue->immediate_work_queue()) work_queue->DropCancelledFront();
  }
}

bool SequenceManagerImpl::ConsumeQuiescenceBit() {
  // Reading the bit also clears it. For example, a task from a monitoring queue runs and sets the
  // bit, so the next call returns false, and the call after that returns true unless another such
  // task ran in between.
  const bool was_quiescent = !main_thread_only_.quiescence_bit;
  main_thread_only_.quiescence_bit = false;
  return was_quiescent;
}

void SequenceManagerImpl::SetBatchSize(int32_t batch_size) {
  controller_->SetBatchSize(batch_size);
}

void SequenceManagerImpl::SetTimerLeeway(Duration slack) { controller_->SetTimerLeeway(slack); }

void SequenceManagerImpl::EnableTaskCrashKeys(const char* name) {
  // The 64-byte size matches the buffer that SetCrashKeyForTask formats into.
  main_thread_only_.crash_key = AllocateCrashKeyString(name, 64);
}

double SequenceManagerImpl::TimingSampleSettings() const { return thread_time_sampling_rate_; }

RefPtr<TaskQueue> SequenceManagerImpl::MakeTaskQueue(const TaskQueueSpec& queue_spec) {
  // The TaskQueue handle takes ownership of the new impl and keeps its name and this manager.
  return MakeRefCounted<TaskQueue>(MakeTaskQueueImpl(queue_spec), queue_spec.name, this);
}

std::unique_ptr<TaskQueueImpl> SequenceManagerImpl::MakeTaskQueueImpl(
    const TaskQueueSpec& queue_spec) {
  // Non-waking queues keep their delayed tasks in the non-waking wake-up queue. Those tasks are
  // still moved when due, but NextDelayedWakeUp, AnyHighResolutionPending and OnIdle consult only
  // the default wake-up queue.
  WakeUpQueue* const wake_up_queue = queue_spec.non_waking
                                         ? main_thread_only_.non_waking_wake_up_queue.get()
                                         : main_thread_only_.wake_up_queue.get();
  auto queue = std::make_unique<TaskQueueImpl>(this, wake_up_queue, queue_spec);
  // The queue is registered before it is returned, so it is selectable and counted at once. The
  // caller owns it and hands it back through UnregisterTaskQueue or RetireTaskQueueGracefully.
  main_thread_only_.active_queues.insert(queue.get());
  main_thread_only_.selector.AddQueue(queue.get());
  return queue;
}

bool SequenceManagerImpl::IsIdle() {
  // Refills empty work queues first so that tasks posted since the last reload count. Cancelled
  // fronts are then dropped, so a cancelled task at a queue's front does not make the manager look
  // busy.
  ReloadEmptyWorkQueues();
  // Copied: a dropped task's destructor may unregister queues.
  const std::vector<TaskQueueImpl*> queues(main_thread_only_.active_queues.begin(),
                                           main_thread_only_.active_queues.end());
  for (TaskQueueImpl* queue : queues) {
    // A null immediate work queue marks a queue that was unregistered meanwhile, the same test
    // ReinsertHeldTasks uses. Such a queue's delayed work queue is not touched either.
    if (queue->immediate_work_queue() == nullptr) continue;
    queue->delayed_work_queue()->DropCancelledFront();
    queue->immediate_work_queue()->DropCancelledFront();
  }
  return !main_thread_only_.selector.TopPendingPriority(SelectTaskOption::kDefault).has_value();
}

size_t SequenceManagerImpl::PendingTaskCount() const {
  size_t total = 0;
  for (const TaskQueueImpl* queue : main_thread_only_.active_queues) {
    total += queue->PendingTaskTotal();
  }
  return total;
}

std::string SequenceManagerImpl::DescribePendingWork() const {
  // A verbose description with no work queue marked as selected.
  return WritePendingWorkJson(Describe(Now(), nullptr, /*verbose=*/true));
}

void SequenceManagerImpl::PreferNativeUntil(MonotonicTime until) {
  controller_->PreferNativeUntil(until);
}

void SequenceManagerImpl::EnablePeriodicYieldingToNative(Duration interval) {
  TraceEventArguments arguments;
  arguments.AddInt("yield_interval_ms", interval.InMilliseconds());
  TraceScope trace(SequenceManagerDetailCategory(),
                   "SequenceManagerImpl::EnablePeriodicYieldingToNative", &arguments);
  controller_->EnablePeriodicYieldingToNative(interval);
}

void SequenceManagerImpl::MoveReadyDelayedTasksToWorkQueues(CachedNow& cached_now) {
  TraceScope trace(SequenceManagerDetailCategory(),
                   "SequenceManagerImpl::MoveReadyDelayedTasksToWorkQueues");
  // One sequence number is taken per pass and shared by both wake-up queues, so every delayed task
  // moved in this pass gets the same enqueue order.
  const uint64_t enqueue_order = NextSequenceNumber();
  main_thread_only_.wake_up_queue->MoveReadyDelayedTasksToWorkQueues(cached_now, enqueue_order);
  main_thread_only_.non_waking_wake_up_queue->MoveReadyDelayedTasksToWorkQueues(cached_now,
                                                                                enqueue_order);
}

std::optional<ChosenTask> SequenceManagerImpl::SelectNextTask(CachedNow& cached_now,
                                                              SelectTaskOption option) {
  TraceScope trace(SequenceManagerDetailCategory(), "SequenceManagerImpl::SelectNextTask");
  // Immediate work is reloaded and due delayed tasks are moved before the selector chooses, so
  // both kinds of task compete in this pass.
  ReloadEmptyWorkQueues();
  MoveReadyDelayedTasksToWorkQueues(cached_now);
  // Only a reading taken anyway counts: no clock is read for this alone.
  if (cached_now.has_value() && cached_now.Now() >= main_thread_only_.next_time_to_reclaim_memory) {
    // This only flags the reclaim; the sweep itself runs from OnIdle through MaybeReclaimMemory.
    main_thread_only_.memory_reclaim_scheduled = true;
  }

  WorkQueue* work_queue;
  for (;;) {
    work_queue = main_thread_only_.selector.ChooseWorkQueue(option);
    // With the debug category on, each pass of the loop records a full snapshot that marks the
    // work queue just chosen.
    if (SequenceManagerDebugCategory()->state() != 0) {
      TraceEventArguments arguments;
      arguments.AddOwned("snapshot", std::make_unique<SnapshotArgument>(WritePendingWorkJson(
                                         Describe(Now(), work_queue, /*verbose=*/false))));
      TraceLog::AddTraceEvent(TraceLog::kPhaseObjectSnapshot, SequenceManagerDebugCategory(),
                              "SequenceManager", nullptr, reinterpret_cast<uintptr_t>(this), 0,
                              PlatformThread::CurrentId(), MonotonicTime::Now(), &arguments,
                              TraceLog::kFlagHasId);
    }
    if (work_queue == nullptr) return std::nullopt;
    // A cancelled front task is dropped and the selector chooses again, so the loop returns only a
    // task that is not cancelled at its front.
    if (work_queue->DropCancelledFront()) continue;
    // For example, at nesting depth 1 a non-nestable task is popped into held_tasks along with its
    // queue and work queue type, and the loop picks again. At depth 0 the same task runs normally.
    if (work_queue->FrontTask()->nestable || main_thread_only_.nesting_depth == 0) break;
    // A non-nestable task inside a nested loop waits until depth 0.
    auto* const queue = static_cast<TaskQueueImpl*>(work_queue->task_queue());
    const WorkQueueType type = work_queue->type();
    main_thread_only_.held_tasks.PushBack(
        HeldNonNestableTask{work_queue->PopFromWorkQueue(), queue, type});
  }

  auto* const queue = static_cast<TaskQueueImpl*>(work_queue->task_queue());
  // Clocking is decided from the queue and the current nesting depth before the task leaves its
  // work queue.
  TaskClocking clocking = DecideTaskClocking(queue);
  QueuedTask task = work_queue->PopFromWorkQueue();
  const uint8_t task_type = task.task_type;
  // The record is pushed before observers are told, so CurrentTaskRunner already reports this
  // task's runner inside WillProcessTask. Each push must be matched by one DidRunTask, which pops
  // the back.
  main_thread_only_.task_execution_stack.push_back(RunningTaskRecord{
      std::move(task), queue, queue->GetName(), clocking, queue->QueuePriorityOf(), task_type});
  RunningTaskRecord& record = main_thread_only_.task_execution_stack.back();
  NotifyWillProcessTask(record, cached_now);
  // The task pointer refers into the record on the execution stack; the task is not copied.
  return ChosenTask{&record.task, queue->task_execution_trace_callback(), record.priority,
                    record.queue_name};
}

SequenceManagerImpl::TaskClocking SequenceManagerImpl::DecideTaskClocking(
    const TaskQueueImpl* queue) {
  TaskClocking clocking;
  // Timing is wanted when the queue needs it, or at top level when task time observers exist.
  // Thread time is then added by chance: at rate 0.01 about one timed task in 100 also reads
  // thread CPU time, and at rate 1.0 all of them do.
  const bool want_timing =
      queue->NeedsTaskTiming() ||
      (main_thread_only_.nesting_depth == 0 && !main_thread_only_.task_time_observers.empty());
  if (!want_timing) return clocking;
  clocking.want_wall_time = true;
  if (thread_time_sampling_rate_ > 0) {
    CHECK(main_thread_only_.random_generator.has_value());
    clocking.want_thread_time =
        main_thread_only_.random_generator->Chance(thread_time_sampling_rate_);
  }
  return clocking;
}

void SequenceManagerImpl::NotifyWillProcessTask(RunningTaskRecord& record, CachedNow& cached_now) {
  TraceScope trace(SequenceManagerDetailCategory(),
                   "SequenceManagerImpl::NotifyWillProcessTaskObservers");
  // The crash key is written first, before any observer runs for this task.
  if (main_thread_only_.crash_key != nullptr) SetCrashKeyForTask(record.task);
  TaskQueueImpl* const queue = record.queue;
  // Set for any task from a monitoring queue, even one whose queue does not notify observers.
  // ConsumeQuiescenceBit reads and clears it.
  if (queue->monitors_quiescence()) main_thread_only_.quiescence_bit = true;
  // Clocks start before the early return, so start times are recorded even for queues that skip
  // observers.
  if (record.clocking.want_wall_time) record.clocking.Start(cached_now);
  if (!queue->notifies_observers()) return;

  const bool was_blocked_or_low_priority = queue->WasHeldOrLow(record.task.enqueue_order);
  {
    TraceScope scope(SequenceManagerDetailCategory(), "SequenceManager.WillProcessTaskObservers");
    main_thread_only_.task_observers.ForEach([&](TaskObserver* observer) {
      observer->WillProcessTask(record.task, was_blocked_or_low_priority);
    });
  }
  {
    TraceScope scope(SequenceManagerDetailCategory(), "SequenceManager.QueueNotifyWillProcessTask");
    queue->NotifyWillProcessTask(record.task);
  }
  // Task time observers hear only about top-level tasks, while OnTaskStarted runs for any started
  // clock, nested or not.
  if (!record.clocking.started()) return;
  if (main_thread_only_.nesting_depth == 0) {
    TraceScope scope(SequenceManagerDetailCategory(),
                     "SequenceManager.WillProcessTaskTimeObservers");
    const MonotonicTime start_time = record.clocking.start_time;
    main_thread_only_.task_time_observers.ForEach(
        [&](TaskTimeObserver* observer) { observer->WillProcessTask(start_time); });
  }
  TraceScope scope(SequenceManagerDetailCategory(), "SequenceManager.QueueOnTaskStarted");
  queue->OnTaskStarted(record.task);
}

void SequenceManagerImpl::SetCrashKeyForTask(const QueuedTask& task) {
  // Formats "0x<posted-from pc> 0x<first backtrace entry>" from the end of the buffer. Two 64-bit
  // values need at most 37 bytes, which fits in 64.
  char buffer[64];
  char* const end = buffer + sizeof(buffer);
  char* start = PutHexRightToLeft(end, reinterpret_cast<uintptr_t>(task.task_backtrace[0]));
  *--start = ' ';
  start = PutHexRightToLeft(start, reinterpret_cast<uintptr_t>(task.posted_from.program_counter()));
  SetCrashKeyString(main_thread_only_.crash_key,
                    StringSpan(start, static_cast<size_t>(end - start)));
}

void SequenceManagerImpl::DidRunTask(CachedNow& cached_now) {
  // Precondition: a task chosen by SelectNextTask is still on the stack. Observers run while its
  // record is in place, then the record is popped. Queue cleanup runs only at nesting depth 0,
  // because the records of outer tasks hold raw queue pointers.
  CHECK(!main_thread_only_.task_execution_stack.empty());
  RunningTaskRecord& record = main_thread_only_.task_execution_stack.back();
  NotifyDidProcessTask(record, cached_now);
  main_thread_only_.task_execution_stack.pop_back();
  if (main_thread_only_.nesting_depth == 0) CleanUpQueues();
}

void SequenceManagerImpl::NotifyDidProcessTask(RunningTaskRecord& record, CachedNow& cached_now) {
  TraceScope trace(SequenceManagerDetailCategory(),
                   "SequenceManagerImpl::NotifyDidProcessTaskObservers");
  TaskQueueImpl* const queue = record.queue;
  // Queues that skip observers return here without ending their clock and without any long-task
  // check.
  if (!queue->notifies_observers()) return;
  TaskClocking& clocking = record.clocking;
  const bool at_top_level = main_thread_only_.nesting_depth == 0;
  {
    TraceScope scope(SequenceManagerDetailCategory(), "SequenceManager.QueueOnTaskCompleted");
    if (clocking.want_wall_time) queue->OnTaskCompleted(record.task);
  }
  bool ended_here = false;
  // Timing is checked again at the end: the clock ends only if the queue still needs timing or
  // top-level observers exist now. ended_here records that this call set the end time.
  if (clocking.started() && (queue->NeedsTaskTiming() ||
                             (at_top_level && !main_thread_only_.task_time_observers.empty()))) {
    clocking.End(cached_now);
    ended_here = true;
  }
  // Time observers get the start and end only at top level, matching the WillProcessTask side.
  if (clocking.started() && clocking.want_wall_time && at_top_level) {
    TraceScope scope(SequenceManagerDetailCategory(),
                     "SequenceManager.DidProcessTaskTimeObservers");
    const MonotonicTime start_time = clocking.start_time;
    const MonotonicTime end_time = clocking.end_time;
    main_thread_only_.task_time_observers.ForEach(
        [&](TaskTimeObserver* observer) { observer->DidProcessTask(start_time, end_time); });
  }
  {
    TraceScope scope(SequenceManagerDetailCategory(), "SequenceManager.DidProcessTaskObservers");
    main_thread_only_.task_observers.ForEach(
        [&](TaskObserver* observer) { observer->DidProcessTask(record.task); });
  }
  {
    TraceScope scope(SequenceManagerDetailCategory(), "SequenceManager.QueueNotifyDidProcessTask");
    queue->NotifyDidProcessTask(record.task);
  }
  // A long-task event is considered only at top level, and only when this call ended the clock or
  // the queue needs timing. For example, a start at 10 ms and an end at 80 ms give 70 ms, which is
  // emitted only if it exceeds kLongTaskThreshold and the category is on.
  if ((ended_here || queue->NeedsTaskTiming()) && clocking.want_wall_time && at_top_level) {
    const Duration duration = clocking.end_time - clocking.start_time;
    if (duration > kLongTaskThreshold && TarselCategory()->state() != 0) {
      TraceEventArguments arguments;
      arguments.AddDouble("duration", duration.InSecondsF());
      TraceLog::AddTraceEvent(TraceLog::kPhaseInstant, TarselCategory(), "LongTask", nullptr, 0, 0,
                              PlatformThread::CurrentId(), MonotonicTime::Now(), &arguments,
                              TraceLog::kFlagScopeThread);
    }
  }
}

void SequenceManagerImpl::CleanUpQueues() {
  // Retiring queues wait here until they are empty. Each empty one is unregistered, which moves
  // its ownership into queues_to_delete.
  auto& graceful = main_thread_only_.queues_to_gracefully_shutdown;
  for (auto it = graceful.begin(); it != graceful.end();) {
    if (!it->first->IsEmpty()) {
      ++it;
      continue;
    }
    std::unique_ptr<TaskQueueImpl> queue = std::move(it->second);
    it = graceful.erase(it);
    UnregisterTaskQueue(std::move(queue));
  }
  // Moved out first: a dying queue's tasks may unregister further queues.
  auto doomed = std::move(main_thread_only_.queues_to_delete);
  // clear() leaves the map empty whatever state the move left it in. Queues unregistered by tasks
  // that die with doomed land in the fresh map and wait for the next cleanup, while doomed and the
  // queues it owns are destroyed when the function returns.
  main_thread_only_.queues_to_delete.clear();
}

// Cancelled delayed tasks already leave when their queue's wake-up is next
// looked at (WakeUpQueue::MoveReadyDelayedTasksToWorkQueues).
void SequenceManagerImpl::DropCancelledDelayedAtFront(CachedNow& /*cached_now*/) {}

std::optional<WakeUp> SequenceManagerImpl::NextPendingWakeUp(CachedNow& cached_now,
                                                             SelectTaskOption option) {
  TaskQueueSelector& selector = main_thread_only_.selector;
  // Immediate work is reloaded only when the selector sees nothing, which saves the reload when
  // work is already known.
  if (!selector.TopPendingPriority(option).has_value()) ReloadEmptyWorkQueues();
  // Any runnable work gives an immediate wake-up.
  if (selector.TopPendingPriority(option).has_value()) return WakeUp{};
  if (option == SelectTaskOption::kSkipDelayedTask) return std::nullopt;
  const std::optional<WakeUp> wake_up = NextDelayedWakeUp();
  if (!wake_up.has_value()) return std::nullopt;
  // For example, a wake-up due at 100 ms and checked at 120 ms becomes immediate. Checked at 50 ms
  // it is returned as it is, unless a clock source is installed, in which case none is returned.
  if (cached_now.Now() >= wake_up->EarliestTime()) return WakeUp{};
  if (main_thread_only_.time_domain != nullptr) return std::nullopt;
  return wake_up;
}

bool SequenceManagerImpl::AnyHighResolutionPending() {
  return main_thread_only_.wake_up_queue->has_pending_high_resolution_tasks();
}

bool SequenceManagerImpl::OnIdle() {
  // With a clock source, the idle thread may fast-forward to the earliest wake-up. A true result
  // returns at once and skips the memory reclaim for this round.
  if (ClockSource* const time_domain = main_thread_only_.time_domain) {
    if (time_domain->MaybeFastForwardToWakeUp(main_thread_only_.wake_up_queue->EarliestWakeUp(),
                                              controller_->QuitWhenIdleWanted())) {
      return true;
    }
  }
  MaybeReclaimMemory();
  return false;
}

void SequenceManagerImpl::MaybeReclaimMemory() {
  // Runs only after SelectNextTask saw a reading past the due time. The next due time counts from
  // after the sweep.
  if (!main_thread_only_.memory_reclaim_scheduled) return;
  {
    TraceScope trace(SequenceManagerCategory(), "SequenceManagerImpl::MaybeReclaimMemory");
    ReclaimMemory();
  }
  main_thread_only_.next_time_to_reclaim_memory = Now() + kReclaimMemoryInterval;
  main_thread_only_.memory_reclaim_scheduled = false;
}

void SequenceManagerImpl::QueueEnabledNotice(TaskQueueImpl* queue) {
  // Enabling a queue asks for pump work only when the queue has a runnable task that no fence
  // holds back.
  if (queue->HasRunnableTask() && !queue->HeldByFence()) controller_->ScheduleWork();
}

void SequenceManagerImpl::NestedLoopBegins() {
  ++main_thread_only_.nesting_depth;
  if (main_thread_only_.nesting_listener != nullptr) {
    main_thread_only_.nesting_listener->OnBeginNestedRunLoop();
  }
}

void SequenceManagerImpl::NestedLoopEnds() {
  --main_thread_only_.nesting_depth;
  // Held non-nestable tasks are put back only when the depth returns to zero, and before the
  // listener hears of the exit.
  if (main_thread_only_.nesting_depth == 0) ReinsertHeldTasks();
  if (main_thread_only_.nesting_listener != nullptr) {
    main_thread_only_.nesting_listener->OnExitNestedRunLoop();
  }
}

void SequenceManagerImpl::ReinsertHeldTasks() {
  // Tasks of queues unregistered meanwhile have nowhere to go; they die
  // after the others are back in place.
  std::vector<QueuedTask> orphans;
  CachedNow cached_now(GetClock());
  auto& held = main_thread_only_.held_tasks;
  // Newest first, each at the front of its work queue, which restores the
  // posting order.
  while (!held.empty()) {
    HeldNonNestableTask entry = std::move(held.back());
    held.PopBack();
    if (entry.queue->immediate_work_queue() == nullptr) {
      orphans.push_back(std::move(entry.task));
      continue;
    }
    // One reading serves every reinserted task. Tasks that carried a queue time are restamped with
    // it, and tasks without one stay without.
    if (!entry.task.queue_time.is_null()) entry.task.queue_time = cached_now.Now();
    entry.queue->ReinsertHeldTask(std::move(entry.task), entry.work_queue_type);
  }
}

void SequenceManagerImpl::ScheduleWork() { controller_->ScheduleWork(); }

void SequenceManagerImpl::OnTaskQueued(PendingTask& task) { controller_->OnTaskQueued(task); }

void SequenceManagerImpl::ApplyDefaultLeeway(QueuedTask& task) const {
  // With a clock source installed, each task's leeway is left unchanged.
  if (main_thread_only_.time_domain == nullptr) task.leeway = kDefaultLeeway;
}

ReloadFlag SequenceManagerImpl::ReloadFlagFor(TaskQueueImpl* queue) {
  // Each queue gets a flag in reload_flags_ whose callback refills that queue's immediate work
  // queue.
  return reload_flags_.RegisterFlag(BindRepeating(&TaskQueueImpl::RefillImmediateWorkQueue, queue));
}

// Without a clock source, an absent wake-up cancels the delayed wake, a wake-up due at or before
// now becomes immediate work, and a later one is passed to the controller. With a clock source, a
// later wake-up cancels the controller's delayed wake instead.
void SequenceManagerImpl::SetWakeUp(CachedNow& cached_now, std::optional<WakeUp> wake_up) {
  if (!wake_up.has_value()) {
    controller_->SetNextDelayedWake(cached_now, std::nullopt);
    return;
  }
  if (wake_up->is_immediate() || wake_up->EarliestTime() <= cached_now.Now()) {
    controller_->ScheduleWork();
    return;
  }
  if (main_thread_only_.time_domain != nullptr) {
    controller_->SetNextDelayedWake(cached_now, std::nullopt);
    return;
  }
  controller_->SetNextDelayedWake(cached_now, wake_up);
}

void SequenceManagerImpl::UnregisterTaskQueue(std::unique_ptr<TaskQueueImpl> queue) {
  TraceEventArguments arguments;
  arguments.AddText("queue_name", queue->GetNameText());
  TraceScope trace(SequenceManagerCategory(), "SequenceManagerImpl::UnregisterTaskQueue",
                   &arguments);
  TaskQueueImpl* const raw = queue.get();
  // The queue leaves the selector and active_queues at once but stays alive in queues_to_delete
  // until the next CleanUpQueues, which DidRunTask calls only at nesting depth 0.
  main_thread_only_.selector.RemoveQueue(raw);
  raw->UnregisterTaskQueue();
  main_thread_only_.active_queues.erase(raw);
  main_thread_only_.queues_to_delete[raw] = std::move(queue);
}

void SequenceManagerImpl::RetireTaskQueueGracefully(std::unique_ptr<TaskQueueImpl> queue) {
  // Neither the selector nor active_queues is changed here. CleanUpQueues unregisters the queue
  // once it is empty.
  TaskQueueImpl* const raw = queue.get();
  // Replacing an earlier owner under the same key destroys it.
  main_thread_only_.queues_to_gracefully_shutdown[raw] = std::move(queue);
}

MessagePump* SequenceManagerImpl::GetMessagePump() const { return controller_->BoundPump(); }

ValueDict SequenceManagerImpl::Describe(MonotonicTime now, const WorkQueue* selected,
                                        bool verbose) const {
  // Gathers every queue set, the selector, the chosen work queue when one is given, the clock
  // source name when one is installed, and both wake-up queues. DescribeSequenceManager turns
  // these into the dictionary.
  SequenceManagerDescriptionInput input;
  for (const TaskQueueImpl* queue : main_thread_only_.active_queues) {
    input.active_queues.AppendDict(queue->AsValue(now, verbose));
  }
  for (const auto& [queue, owner] : main_thread_only_.queues_to_gracefully_shutdown) {
    input.queues_to_gracefully_shutdown.AppendDict(queue->AsValue(now, verbose));
  }
  for (const auto& [queue, owner] : main_thread_only_.queues_to_delete) {
    input.queues_to_delete.AppendDict(queue->AsValue(now, verbose));
  }
  input.selector = main_thread_only_.selector.AsValue();
  if (selected != nullptr) {
    input.selected_queue = static_cast<const TaskQueueImpl*>(selected->task_queue())->GetNameText();
    input.work_queue_name = selected->name();
  }
  if (main_thread_only_.time_domain != nullptr) {
    ValueDict time_domain;
    time_domain.SetCString("name", main_thread_only_.time_domain->GetName());
    input.time_domain = std::move(time_domain);
  }
  input.wake_up_queue = main_thread_only_.wake_up_queue->AsValue(now);
  input.non_waking_wake_up_queue = main_thread_only_.non_waking_wake_up_queue->AsValue(now);
  return DescribeSequenceManager(std::move(input));
}

}  // namespace base::sequence_manager::internal
