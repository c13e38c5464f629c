/*
 * Implements one task queue. Any thread posts immediate tasks into a lock-guarded incoming deque.
 * Delayed tasks live in a heap touched only on the queue's thread; other threads reach it through
 * an immediate carrier task. Due delayed tasks move to the delayed work queue sharing one enqueue
 * order, and the immediate work queue takes the whole incoming deque by swap. A reload flag and
 * two any-thread booleans decide when a post must ask the manager for work. Every change at the
 * heap's top refreshes the queue's wake-up, and unregistering clears all fields before any task
 * dies.
 */
#include "base/task/sequence_manager/task_queue_impl.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/metrics/histogram.h"
#include "base/task/sequence_manager/inline_task_buffer.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_description.h"
#include "base/task/sequence_manager/task_queue_task_runner.h"
#include "base/task/sequence_manager/trace_helpers.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"

namespace base::sequence_manager {

namespace {

// Microseconds from the Windows epoch (1601) to the Unix epoch (1970).
constexpr int64_t kWindowsToUnixEpochMicroseconds = 11'644'473'600'000'000;

// One delayed post in this many has its delay and queue size recorded.
constexpr int64_t kDelayedPostSamplingInterval = 10'000;

// Where cross-thread delayed tasks are posted from, as traces show it.
const CodeLocation& CrossThreadDelayedPostLocation() {
  // Built on first use and then returned for every carrier task.
  static const CodeLocation location("PushOntoDelayedIncomingQueue",
                                     "base\\task\\sequence_manager\\task_queue_impl", 536, nullptr);
  return location;
}

}  // namespace

namespace internal {

// The monotonic time matching the Unix epoch, computed on the first call and fixed afterward. The
// wall clock's microseconds since 1601, minus the epoch offset, give microseconds since 1970.
// These are subtracted from the monotonic now.
MonotonicTime UnixEpochTicks() {
  static const MonotonicTime epoch = [] {
    const int64_t unix_now_us = WallTime::Now().ToInternalValue() - kWindowsToUnixEpochMicroseconds;
    return MonotonicTime::Now() - Duration::FromMicroseconds(unix_now_us);
  }();
  return epoch;
}

// Samples a post when the microseconds since the Unix epoch, XORed with the sequence number, are a
// multiple of 10,000. At 20,000 µs, sequence number 0 gives 20,000 and is sampled, while sequence
// number 1 gives 20,001 and is not.
bool IsSampledDelayedPost(MonotonicTime now, int32_t sequence_num) {
  const int64_t since_epoch_us = (now - UnixEpochTicks()).InMicroseconds();
  const int64_t mixed = since_epoch_us ^ static_cast<int64_t>(sequence_num);
  return mixed % kDelayedPostSamplingInterval == 0;
}

}  // namespace internal

// Both work queues exist even without a manager. Such a queue gets no reload flag, and its poster
// never starts accepting posts.
TaskQueueImpl::TaskQueueImpl(internal::SequenceManagerImpl* sequence_manager,
                             WakeUpQueue* wake_up_queue, const TaskQueueSpec& queue_spec)
    : name_(queue_spec.name),
      sequence_manager_(sequence_manager),
      associated_thread_(sequence_manager != nullptr ? sequence_manager->associated_thread()
                                                     : BoundThreadRecord::CreateBound()),
      poster_(MakeRefCounted<QueuePoster>(this)),
      monitors_quiescence_(queue_spec.monitors_quiescence),
      notifies_observers_(queue_spec.notifies_observers),
      stamps_queue_time_(queue_spec.stamps_queue_time) {
  main_thread_only_.wake_up_queue = wake_up_queue;
  main_thread_only_.delayed_work_queue =
      std::make_unique<WorkQueue>(this, "delayed", WorkQueueType::kDelayedWorkQueue);
  main_thread_only_.immediate_work_queue =
      std::make_unique<WorkQueue>(this, "immediate", WorkQueueType::kImmediateWorkQueue);
  if (sequence_manager == nullptr) return;
  reload_flag_ = sequence_manager->ReloadFlagFor(this);
  poster_->StartAcceptingPosts();
}

TaskQueueImpl::~TaskQueueImpl() {
  // A registered queue still sits in its manager's selector and wake-up
  // queue; destroying it would leave them pointing at freed memory.
  CHECK(sequence_manager_ == nullptr || any_thread_.unregistered);
  reload_flag_.Release();
  // Fields are emptied before any task dies; tasks die before the poster and
  // the thread record they may refer to.
  std::unique_ptr<WorkQueue> delayed_work_queue = std::move(main_thread_only_.delayed_work_queue);
  std::unique_ptr<WorkQueue> immediate_work_queue =
      std::move(main_thread_only_.immediate_work_queue);
  DelayedIncomingQueue delayed_incoming = std::move(main_thread_only_.delayed_incoming_queue);
  TaskDeque immediate_incoming;
  {
    LockScope lock(any_thread_lock_);
    immediate_incoming.Swap(any_thread_.immediate_incoming_queue);
  }
  // The local deque of incoming tasks is destroyed at the end of the body. That is still before
  // the poster and thread record members go.
  delayed_work_queue.reset();
  immediate_work_queue.reset();
  delayed_incoming = DelayedIncomingQueue();
}

RefPtr<SingleThreadTaskRunner> TaskQueueImpl::MakeTaskRunner(uint8_t task_type) {
  return MakeRefCounted<TaskQueueTaskRunner>(poster_, associated_thread_, task_type);
}

const char* TaskQueueImpl::GetNameText() const { return GetQueueNameText(name_); }

void TaskQueueImpl::PostTask(TaskPostRequest request) {
  // Only a delay or an absolute run time is accepted, and is_delayed() then picks the path.
  CHECK(request.time_kind == TaskPostRequest::TimeKind::kDelay ||
        request.time_kind == TaskPostRequest::TimeKind::kRunTime);
  if (request.is_delayed()) {
    PostDelayedTask(std::move(request));
    return;
  }
  PostImmediateTask(std::move(request));
}

void TaskQueueImpl::PostImmediateTask(TaskPostRequest request) {
  CHECK(!request.callback.is_null());
  bool schedule_work = false;
  {
    LockScope lock(any_thread_lock_);
    // Queue time is stamped only when the manager records it or the queue's spec asks for it.
    // Otherwise it stays null.
    const MonotonicTime queue_time = sequence_manager_->RecordQueueTime() || stamps_queue_time_
                                         ? sequence_manager_->Now()
                                         : MonotonicTime();
    // Numbered under the lock, so the incoming queue is in number order.
    const uint64_t sequence_number = sequence_manager_->NextSequenceNumber();
    // Checked before the push, so only the first post into an empty deque can trigger the reload
    // below.
    const bool was_empty = any_thread_.immediate_incoming_queue.empty();
    QueuedTask task(PendingTask(request.posted_from, std::move(request.callback), queue_time,
                                MonotonicTime(), Duration(), request.delay_policy));
    task.sequence_num = static_cast<int32_t>(sequence_number);
    task.nestable = request.nestable;
    task.is_high_res = false;
    task.task_type = request.task_type;
    task.task_runner = std::move(request.task_runner);
    task.enqueue_order = sequence_number;
    // The main thread cannot see the task before the lock is released, so
    // stamping it before or after the append is the same.
    sequence_manager_->OnTaskQueued(task);
    any_thread_.immediate_incoming_queue.PushBack(std::move(task));
    // A reload is requested only when the incoming deque was empty and the work queue was last
    // seen empty; later posts find the flag already set. Work is scheduled only while
    // post_should_schedule_work allows it, which DrainImmediateIncoming sets again.
    if (was_empty && any_thread_.immediate_work_queue_empty) {
      reload_flag_.SetActive(true);
      schedule_work = any_thread_.post_should_schedule_work;
    }
  }
  // Called after the lock is released, so the manager is never entered while any_thread_lock_ is
  // held.
  if (schedule_work) sequence_manager_->ScheduleWork();
  TraceQueueSize();
}

// Turns either request form into an absolute run time from one cached now: a 5 ms delay at now =
// 100 ms gives 105 ms. A task is high resolution when its distance to the run time is below
// kHighResolutionThreshold. The queue time is now, and the enqueue order stays 0 until the task
// leaves the heap.
QueuedTask TaskQueueImpl::MakeDelayedTask(TaskPostRequest request, CachedNow& cached_now) {
  const MonotonicTime now = cached_now.Now();
  const uint64_t sequence_number = sequence_manager_->NextSequenceNumber();
  bool is_high_res;
  if (request.time_kind == TaskPostRequest::TimeKind::kRunTime) {
    is_high_res = request.run_time - now < kHighResolutionThreshold;
  } else {
    is_high_res = request.delay < kHighResolutionThreshold;
    request.run_time = now + request.delay;
    request.time_kind = TaskPostRequest::TimeKind::kRunTime;
  }
  QueuedTask task(PendingTask(request.posted_from, std::move(request.callback), now,
                              request.run_time, Duration(), request.delay_policy));
  task.sequence_num = static_cast<int32_t>(sequence_number);
  task.nestable = request.nestable;
  task.is_high_res = is_high_res;
  task.task_type = request.task_type;
  task.task_runner = std::move(request.task_runner);
  task.enqueue_order = 0;
  return task;
}

void TaskQueueImpl::PostDelayedTask(TaskPostRequest request) {
  CachedNow cached_now(sequence_manager_->GetClock());
  QueuedTask task = MakeDelayedTask(std::move(request), cached_now);
  // On the queue's own thread, the task gets the default leeway and goes straight into the heap.
  // From any other thread it is only stamped and then carried over.
  if (associated_thread_->IsBoundToCurrentThread()) {
    sequence_manager_->ApplyDefaultLeeway(task);
    sequence_manager_->OnTaskQueued(task);
    PushOntoDelayedIncomingQueueFromMainThread(std::move(task), cached_now);
    return;
  }
  sequence_manager_->OnTaskQueued(task);
  PushOntoDelayedIncomingQueue(std::move(task));
}

void TaskQueueImpl::PushOntoDelayedIncomingQueue(QueuedTask task) {
  // Other threads never touch the delayed incoming queue: the task rides an
  // immediate carrier task to this queue's thread.
  const uint8_t task_type = task.task_type;
  RefPtr<SingleThreadTaskRunner> task_runner = task.task_runner;
  // The carrier is non-nestable with zero delay and goes through PostImmediateTask directly. It
  // gets a sequence number and an incoming-queue slot like any immediate post.
  TaskPostRequest carrier = TaskPostRequest::WithDelay(
      BindOnce(&TaskQueueImpl::AdoptCrossThreadDelayedTask, this, std::move(task)),
      CrossThreadDelayedPostLocation(), /*nestable=*/false, task_type, Duration(),
      std::move(task_runner));
  PostImmediateTask(std::move(carrier));
}

// Runs on the queue's thread as the carrier's callback. This is where cross-thread delayed tasks
// get the default leeway.
void TaskQueueImpl::AdoptCrossThreadDelayedTask(QueuedTask task) {
  sequence_manager_->ApplyDefaultLeeway(task);
  CachedNow cached_now(sequence_manager_->GetClock());
  if (cached_now.Now() < task.EarliestRunTime()) {
    PushOntoDelayedIncomingQueueFromMainThread(std::move(task), cached_now);
  } else {
    // Already due: it runs as if posted now, behind the tasks due before it.
    task.delayed_run_time = cached_now.Now();
    PushOntoDelayedIncomingQueueFromMainThread(std::move(task), cached_now);
    // A fresh enqueue order moves this task, and any others now due, to the delayed work queue at
    // once instead of waiting for a wake-up.
    MoveReadyDelayedTasksToWorkQueue(cached_now, sequence_manager_->NextSequenceNumber());
  }
  TraceQueueSize();
}

// The heap size is recorded before the push, because the caller samples first. The histograms are
// created on first use. The delay histogram spans 1 ms to one hour (3,600,000,000 µs) in 50
// buckets, and the size histogram spans 1 to 1000.
void TaskQueueImpl::RecordDelayedPostSample(const QueuedTask& task, MonotonicTime now) const {
  if (!internal::IsSampledDelayedPost(now, task.sequence_num)) return;
  static HistogramBase* const delay_histogram = Histogram::GetOrCreateForTime(
      "Scheduler.TaskQueueImpl.PostDelayedTaskDelay", Duration::FromMicroseconds(1'000),
      Duration::FromMicroseconds(3'600'000'000), 50, HistogramBase::kUmaTargetedFlag);
  static HistogramBase* const size_histogram =
      Histogram::GetOrCreate("Scheduler.TaskQueueImpl.DelayedIncomingQueueSize", 1, 1000, 50,
                             HistogramBase::kUmaTargetedFlag);
  delay_histogram->AddTimeMilliseconds(task.delayed_run_time - now);
  size_histogram->Add(static_cast<int32_t>(main_thread_only_.delayed_incoming_queue.size()));
}

void TaskQueueImpl::PushOntoDelayedIncomingQueueFromMainThread(QueuedTask task,
                                                               CachedNow& cached_now) {
  // Sampling happens only with a high-resolution clock.
  if (MonotonicTime::IsHighResolution()) RecordDelayedPostSample(task, cached_now.Now());
  main_thread_only_.delayed_incoming_queue.push(std::move(task));
  RefreshWakeUp(cached_now);
  TraceQueueSize();
}

// Asks for a wake-up at the heap top's run time, with its leeway and delay policy, or for none
// when the heap is empty. A queue without a wake-up queue, such as an unregistered one, does
// nothing.
void TaskQueueImpl::RefreshWakeUp(CachedNow& cached_now) {
  WakeUpQueue* const wake_up_queue = main_thread_only_.wake_up_queue;
  if (wake_up_queue == nullptr) return;
  std::optional<WakeUp> wanted;
  const DelayedIncomingQueue& delayed = main_thread_only_.delayed_incoming_queue;
  if (!delayed.empty()) {
    const QueuedTask& top = delayed.top();
    // High resolution needs both a pending high-resolution task and a priority numerically below
    // kLowPriority.
    const bool high_resolution =
        delayed.has_pending_high_resolution_tasks() && QueuePriorityOf() < kLowPriority;
    wanted =
        WakeUp{top.delayed_run_time, top.leeway,
               high_resolution ? WakeUpPrecision::kHighResolution : WakeUpPrecision::kLowResolution,
               top.delay_policy};
  }
  // The wake-up queue is told only when the wanted wake-up differs from the last one sent,
  // including a change to none.
  if (wanted == main_thread_only_.scheduled_wake_up) return;
  main_thread_only_.scheduled_wake_up = wanted;
  wake_up_queue->SetQueueWakeUp(this, &cached_now, wanted);
}

void TaskQueueImpl::RefillImmediateWorkQueue() {
  WorkQueue* const work_queue = main_thread_only_.immediate_work_queue.get();
  if (work_queue == nullptr) return;
  work_queue->DrainImmediateIncoming();
}

// The swap hands over all incoming tasks, and the destination's previous contents become the new
// incoming deque. Shrinking runs before the lock is taken.
void TaskQueueImpl::DrainImmediateIncoming(TaskDeque& destination) {
  destination.ShrinkIfIdle();
  LockScope lock(any_thread_lock_);
  destination.Swap(any_thread_.immediate_incoming_queue);
  // Tells posting threads whether the work queue received anything. PostImmediateTask requests a
  // reload only while this is true.
  any_thread_.immediate_work_queue_empty = destination.empty();
  any_thread_.post_should_schedule_work = true;
}

void TaskQueueImpl::MoveReadyDelayedTasksToWorkQueue(CachedNow& cached_now,
                                                     uint64_t enqueue_order) {
  // Declared first, so cancelled tasks die last, once the work queue, its
  // heap entry and the wake-up are consistent again.
  InlineTaskBuffer<8> cancelled;
  {
    WorkQueueBatchPusher pusher(main_thread_only_.delayed_work_queue.get());
    DelayedIncomingQueue& delayed = main_thread_only_.delayed_incoming_queue;
    // Cancelled tops are removed whatever their run time, and the loop stops at the first live
    // task not yet due. With tops due at 10 and 20 ms and now = 15 ms, the first moves and the
    // loop stops at the second.
    while (!delayed.empty()) {
      QueuedTask& top = delayed.top();
      CHECK(!top.task.is_null());
      const bool is_cancelled = top.IsCancelled();
      if (!is_cancelled && cached_now.Now() < top.EarliestRunTime()) break;
      QueuedTask task = delayed.take_top();
      if (is_cancelled) {
        cancelled.Append(std::move(task));
        continue;
      }
      // All tasks moved in one call share this enqueue order, so TaskOrderKey orders them by
      // latest run time, then by sequence number.
      task.enqueue_order = enqueue_order;
      pusher.Push(std::move(task));
    }
    // Runs while the pusher is still alive, after the heap has its new top.
    RefreshWakeUp(cached_now);
  }
}

void TaskQueueImpl::WakeUpArrived(CachedNow& cached_now, uint64_t enqueue_order) {
  MoveReadyDelayedTasksToWorkQueue(cached_now, enqueue_order);
}

// Removes cancelled tasks from the top only, stopping at the first live one even if cancelled
// tasks lie below it. It refreshes the wake-up and returns true only when something was removed.
// Removed tasks die on return, after the refresh.
bool TaskQueueImpl::DropCancelledDelayedFront(CachedNow& cached_now) {
  InlineTaskBuffer<8> removed;
  DelayedIncomingQueue& delayed = main_thread_only_.delayed_incoming_queue;
  while (!delayed.empty()) {
    const QueuedTask& top = delayed.top();
    CHECK(!top.task.is_null());
    if (!top.IsCancelled()) break;
    removed.Append(delayed.take_top());
  }
  if (removed.empty()) return false;
  RefreshWakeUp(cached_now);
  return true;
}

// Does nothing while the heap is empty, so the work queues are shrunk only when delayed tasks
// exist.
void TaskQueueImpl::ReclaimMemory(MonotonicTime now) {
  if (main_thread_only_.delayed_incoming_queue.empty()) return;
  main_thread_only_.delayed_incoming_queue.SweepCancelledTasks();
  // Destroying the swept tasks may have unregistered the queue.
  if (main_thread_only_.delayed_work_queue == nullptr) return;
  // No clock is given, so the passed-in time serves as now for the wake-up refresh.
  CachedNow cached_now(nullptr);
  cached_now.Set(now);
  RefreshWakeUp(cached_now);
  main_thread_only_.delayed_work_queue->ShrinkIfIdle();
  main_thread_only_.immediate_work_queue->ShrinkIfIdle();
  LockScope lock(any_thread_lock_);
  any_thread_.immediate_incoming_queue.ShrinkIfIdle();
}

void TaskQueueImpl::ReinsertHeldTask(QueuedTask task, WorkQueueType type) {
  // An unregistered queue has no work queues left to take the task; it
  // dies here, like every other task of the queue did.
  if (main_thread_only_.immediate_work_queue == nullptr) return;
  // Tasks from the delayed work queue go straight back without touching the reload state.
  if (type == WorkQueueType::kDelayedWorkQueue) {
    main_thread_only_.delayed_work_queue->ReinsertNonNestableTask(std::move(task));
    return;
  }
  WorkQueue* const work_queue = main_thread_only_.immediate_work_queue.get();
  if (!work_queue->Empty()) {
    work_queue->ReinsertNonNestableTask(std::move(task));
    return;
  }
  // The work queue now holds a task, so the incoming queue reloads when it
  // runs empty again rather than through the flag.
  LockScope lock(any_thread_lock_);
  reload_flag_.SetActive(false);
  any_thread_.immediate_work_queue_empty = false;
  work_queue->ReinsertNonNestableTask(std::move(task));
}

// Brings the wake-up in line with the heap's current top before the manager takes over the
// retiring queue.
void TaskQueueImpl::RetireGracefully() {
  CachedNow cached_now(sequence_manager_->GetClock());
  RefreshWakeUp(cached_now);
}

void TaskQueueImpl::UnregisterTaskQueue() {
  internal::TraceScope trace(internal::BaseCategory(), "TaskQueueImpl::UnregisterTaskQueue");
  {
    // The scope permits the poster's shutdown to use base synchronization primitives outside a
    // blocking scope.
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(CodeLocation(
        "UnregisterTaskQueue", "base\\task\\sequence_manager\\task_queue_impl", 301, nullptr));
    poster_->ShutdownAndForgetQueue();
  }
  // Every field is cleared before any task dies: a task's destructor may
  // call back into this queue.
  TaskDeque immediate_incoming;
  {
    LockScope lock(any_thread_lock_);
    // Set under the same lock as the swap. IsDetached, AsValue and the destructor's check then see
    // the queue as unregistered from that point.
    any_thread_.unregistered = true;
    immediate_incoming.Swap(any_thread_.immediate_incoming_queue);
  }
  if (main_thread_only_.wake_up_queue != nullptr) {
    main_thread_only_.wake_up_queue->UnregisterQueue(this);
  }
  // From here, RefreshWakeUp is a no-op. The now-null work queues also make ReclaimMemory and
  // ReinsertHeldTask return early.
  main_thread_only_.wake_up_queue = nullptr;
  main_thread_only_.scheduled_wake_up.reset();
  reload_flag_.Release();
  DelayedIncomingQueue delayed_incoming = std::move(main_thread_only_.delayed_incoming_queue);
  std::unique_ptr<WorkQueue> immediate_work_queue =
      std::move(main_thread_only_.immediate_work_queue);
  std::unique_ptr<WorkQueue> delayed_work_queue = std::move(main_thread_only_.delayed_work_queue);

  // Work-queue tasks die first, then heap tasks. The swapped incoming tasks die at the end of the
  // function.
  delayed_work_queue.reset();
  immediate_work_queue.reset();
  delayed_incoming = DelayedIncomingQueue();
}

// Main-thread containers are summed without the lock, skipping work queues already gone. Only the
// incoming deque is read under the lock.
size_t TaskQueueImpl::PendingTaskTotal() const {
  size_t total = main_thread_only_.delayed_incoming_queue.size();
  if (main_thread_only_.immediate_work_queue)
    total += main_thread_only_.immediate_work_queue->Size();
  if (main_thread_only_.delayed_work_queue) total += main_thread_only_.delayed_work_queue->Size();
  LockScope lock(any_thread_lock_);
  return total + any_thread_.immediate_incoming_queue.Size();
}

// Unlike IsEmpty, a delayed task counts only once the manager's clock has reached its run time,
// even before it is moved.
bool TaskQueueImpl::HasRunnableTask() const {
  if (main_thread_only_.immediate_work_queue && !main_thread_only_.immediate_work_queue->Empty()) {
    return true;
  }
  if (main_thread_only_.delayed_work_queue && !main_thread_only_.delayed_work_queue->Empty()) {
    return true;
  }
  const DelayedIncomingQueue& delayed = main_thread_only_.delayed_incoming_queue;
  if (!delayed.empty() && sequence_manager_ != nullptr &&
      delayed.top().delayed_run_time <= sequence_manager_->Now()) {
    return true;
  }
  LockScope lock(any_thread_lock_);
  return !any_thread_.immediate_incoming_queue.empty();
}

// Any task in any of the four containers makes the queue non-empty, whether due or not and whether
// cancelled or not.
bool TaskQueueImpl::IsEmpty() const {
  if (main_thread_only_.immediate_work_queue && !main_thread_only_.immediate_work_queue->Empty()) {
    return false;
  }
  if (main_thread_only_.delayed_work_queue && !main_thread_only_.delayed_work_queue->Empty()) {
    return false;
  }
  if (!main_thread_only_.delayed_incoming_queue.empty()) return false;
  LockScope lock(any_thread_lock_);
  return any_thread_.immediate_incoming_queue.empty();
}

bool TaskQueueImpl::IsDetached() const {
  LockScope lock(any_thread_lock_);
  return any_thread_.unregistered;
}

QueuePriority TaskQueueImpl::QueuePriorityOf() const {
  const WorkQueue* const work_queue = main_thread_only_.immediate_work_queue.get();
  // After unregistering no work queue remains, so normal priority is reported.
  if (work_queue == nullptr) return kNormalPriority;
  return static_cast<QueuePriority>(work_queue->set_index());
}

WeakHandle<internal::SequenceManagerImpl> TaskQueueImpl::GetSequenceManagerWeakHandle() const {
  if (sequence_manager_ == nullptr) return nullptr;
  return sequence_manager_->GetWeakHandle();
}

// Fills the description input under the any-thread lock so the incoming deque is read
// consistently. The delay to the next task uses the manager's Now, not the given now.
ValueDict TaskQueueImpl::AsValue(MonotonicTime now, bool force_verbose) const {
  LockScope lock(any_thread_lock_);
  TaskQueueDescriptionInput input;
  input.name = name_;
  input.unregistered = any_thread_.unregistered;
  if (!input.unregistered) {
    input.queue_address = this;
    input.immediate_incoming_queue = &any_thread_.immediate_incoming_queue;
    input.immediate_work_queue = main_thread_only_.immediate_work_queue.get();
    input.delayed_work_queue = main_thread_only_.delayed_work_queue.get();
    input.delayed_incoming_queue = main_thread_only_.delayed_incoming_queue.heap_array();
    if (!main_thread_only_.delayed_incoming_queue.empty() && sequence_manager_ != nullptr) {
      input.delay_to_next_task = main_thread_only_.delayed_incoming_queue.top().delayed_run_time -
                                 sequence_manager_->Now();
    }
    // DescribeTaskQueue checks the category again, so either check alone adds the task lists.
    input.verbose = force_verbose || VerboseSnapshotsEnabled();
    input.now = now;
  }
  return DescribeTaskQueue(input);
}

void TaskQueueImpl::TraceQueueSize() {
  // Skipped unless the detail category is on. Calls from other threads return early, because the
  // main-thread containers may only be read on the queue's thread.
  if (internal::SequenceManagerDetailCategory()->state() == 0) return;
  if (!associated_thread_->IsBoundToCurrentThread()) return;
  size_t total;
  {
    LockScope lock(any_thread_lock_);
    total = any_thread_.immediate_incoming_queue.Size();
  }
  if (main_thread_only_.immediate_work_queue)
    total += main_thread_only_.immediate_work_queue->Size();
  if (main_thread_only_.delayed_work_queue) total += main_thread_only_.delayed_work_queue->Size();
  total += main_thread_only_.delayed_incoming_queue.size();
  TraceEventArguments arguments;
  arguments.AddInt("value", static_cast<int32_t>(total));
  TraceLog::AddTraceEvent(TraceLog::kPhaseCounter, internal::SequenceManagerDetailCategory(),
                          GetNameText(), nullptr, 0, 0, PlatformThread::CurrentId(),
                          MonotonicTime::Now(), &arguments, 0);
}

}  // namespace base::sequence_manager
