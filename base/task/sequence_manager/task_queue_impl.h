// One task queue of a thread's sequence manager.
//
// Any thread posts to it through the queue's task runners; the queue's own
// thread (the one its sequence manager is bound to) takes the tasks out in
// order. Immediate tasks go to `immediate_incoming_queue` under the queue's
// lock and reach the immediate work queue by swapping the whole deque in;
// delayed tasks wait, on the queue's thread only, in a heap by run time and
// move to the delayed work queue when due. Every task gets a sequence number
// from the manager, and the enqueue order in which tasks leave the work
// queues compares across all queues of the thread.
//
// The queue wakes its thread only on the step from no immediate work at all
// to some, and reports its earliest delayed task to its wake-up queue.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/memory/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_handle.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/bound_thread_record.h"
#include "base/task/sequence_manager/cached_now.h"
#include "base/task/sequence_manager/controller_task_source.h"
#include "base/task/sequence_manager/delayed_incoming_queue.h"
#include "base/task/sequence_manager/queue_poster.h"
#include "base/task/sequence_manager/queue_priority.h"
#include "base/task/sequence_manager/queued_task.h"
#include "base/task/sequence_manager/reload_flag_set.h"
#include "base/task/sequence_manager/task_deque.h"
#include "base/task/sequence_manager/task_queue_name.h"
#include "base/task/sequence_manager/task_queue_spec.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"
#include "base/values/dynamic_value.h"

namespace base::sequence_manager {

class WakeUpQueue;

namespace internal {
class SequenceManagerImpl;
}  // namespace internal

class TaskQueueImpl : public WorkQueueOwner {
 public:
  // Posts with a delay below this are high-resolution.
  static constexpr Duration kHighResolutionThreshold = Duration::FromMicroseconds(32'000);

  // On the manager's thread. Without `sequence_manager` the queue refuses
  // every post. `wake_up_queue` may be null for such a queue.
  TaskQueueImpl(internal::SequenceManagerImpl* sequence_manager, WakeUpQueue* wake_up_queue,
                const TaskQueueSpec& queue_spec);
  TaskQueueImpl(const TaskQueueImpl&) = delete;
  TaskQueueImpl& operator=(const TaskQueueImpl&) = delete;
  ~TaskQueueImpl();

  // A new runner of this queue for tasks of `task_type`.
  RefPtr<SingleThreadTaskRunner> MakeTaskRunner(uint8_t task_type);

  TaskQueueName GetName() const { return name_; }
  const char* GetNameText() const;

  // Queues an accepted post; any thread. Called through the poster only.
  void PostTask(TaskPostRequest request);

  // The reload flag's callback: takes the incoming queue into the empty
  // immediate work queue.
  void RefillImmediateWorkQueue();

  // Moves every due (or cancelled) delayed task into the delayed work queue,
  // stamped with `enqueue_order`, and updates the wake-up.
  void MoveReadyDelayedTasksToWorkQueue(CachedNow& cached_now, uint64_t enqueue_order);
  // The same, called by the wake-up queue when this queue's wake-up is due.
  void WakeUpArrived(CachedNow& cached_now, uint64_t enqueue_order);
  // Drops cancelled tasks from the top of the delayed incoming queue;
  // returns whether any was dropped.
  bool DropCancelledDelayedFront(CachedNow& cached_now);
  // Recomputes the wanted wake-up and reports a change to the wake-up queue.
  void RefreshWakeUp(CachedNow& cached_now);
  // Sweeps cancelled delayed tasks and gives back idle storage.
  void ReclaimMemory(MonotonicTime now);
  // Puts a task the manager deferred back at the front of its work queue of
  // `type`. A queue unregistered meanwhile destroys it instead.
  void ReinsertHeldTask(QueuedTask task, WorkQueueType type);
  // Reports the wake-up afresh; the queue's handle is retiring gracefully.
  void RetireGracefully();
  // Refuses further posts (waiting for those in progress), leaves the
  // wake-up queue and destroys every pending task.
  void UnregisterTaskQueue();

  // Tasks in all four containers.
  size_t PendingTaskTotal() const;
  // Whether a task could run now.
  bool HasRunnableTask() const;
  bool IsEmpty() const;
  // Whether the queue was unregistered; any thread.
  bool IsDetached() const;
  // Queues are never disabled or fenced in this system.
  bool QueueEnabled() const { return true; }
  bool HeldByFence() const { return false; }
  QueuePriority QueuePriorityOf() const;
  bool WasHeldOrLow(uint64_t /*enqueue_order*/) const { return false; }
  // No per-queue timing handler is ever installed.
  bool NeedsTaskTiming() const { return false; }
  WeakHandle<internal::SequenceManagerImpl> GetSequenceManagerWeakHandle() const;

  // Notifications around a task of this queue; queues here have no task
  // observers and no start or completion handlers.
  void NotifyWillProcessTask(const QueuedTask& /*task*/) {}
  void NotifyDidProcessTask(const QueuedTask& /*task*/) {}
  void OnTaskStarted(const QueuedTask& /*task*/) {}
  void OnTaskCompleted(const QueuedTask& /*task*/) {}

  // The queue's description under its lock.
  ValueDict AsValue(MonotonicTime now, bool force_verbose) const;

  // WorkQueueOwner:
  void DrainImmediateIncoming(TaskDeque& destination) override;
  void TraceQueueSize() override;
  WorkQueue* immediate_work_queue() override {
    return main_thread_only_.immediate_work_queue.get();
  }
  WorkQueue* delayed_work_queue() override { return main_thread_only_.delayed_work_queue.get(); }

  const TaskExecutionTraceCallback& task_execution_trace_callback() const {
    return main_thread_only_.task_execution_trace_callback;
  }
  bool monitors_quiescence() const { return monitors_quiescence_; }
  bool notifies_observers() const { return notifies_observers_; }
  bool stamps_queue_time() const { return stamps_queue_time_; }
  const RefPtr<BoundThreadRecord>& associated_thread() const { return associated_thread_; }
  WakeUpQueue* wake_up_queue() const { return main_thread_only_.wake_up_queue; }
  const std::optional<WakeUp>& scheduled_wake_up() const {
    return main_thread_only_.scheduled_wake_up;
  }
  const DelayedIncomingQueue& delayed_incoming_queue() const {
    return main_thread_only_.delayed_incoming_queue;
  }
  // This queue's position in its wake-up queue's heap; for the wake-up
  // queue only.
  size_t wake_up_heap_index() const { return main_thread_only_.wake_up_heap_index; }
  void set_wake_up_heap_index(size_t index) { main_thread_only_.wake_up_heap_index = index; }

 private:
  struct AnyThread {
    TaskDeque immediate_incoming_queue;
    // Mirrors whether immediate_work_queue has no task.
    bool immediate_work_queue_empty = true;
    bool post_should_schedule_work = true;
    bool unregistered = false;
  };

  struct MainThreadOnly {
    WakeUpQueue* wake_up_queue = nullptr;
    std::unique_ptr<WorkQueue> delayed_work_queue;
    std::unique_ptr<WorkQueue> immediate_work_queue;
    DelayedIncomingQueue delayed_incoming_queue;
    std::optional<WakeUp> scheduled_wake_up;
    TaskExecutionTraceCallback task_execution_trace_callback;
    size_t wake_up_heap_index = static_cast<size_t>(-1);
  };

  void PostImmediateTask(TaskPostRequest request);
  void PostDelayedTask(TaskPostRequest request);
  // The delayed task for `request`, numbered and timed against `cached_now`.
  QueuedTask MakeDelayedTask(TaskPostRequest request, CachedNow& cached_now);
  void PushOntoDelayedIncomingQueueFromMainThread(QueuedTask task, CachedNow& cached_now);
  // A delayed post from another thread: the task travels to this thread as
  // an immediate carrier task.
  void PushOntoDelayedIncomingQueue(QueuedTask task);
  void AdoptCrossThreadDelayedTask(QueuedTask task);
  void RecordDelayedPostSample(const QueuedTask& task, MonotonicTime now) const;

  const TaskQueueName name_;
  const GuardedPtr<internal::SequenceManagerImpl> sequence_manager_;
  const RefPtr<BoundThreadRecord> associated_thread_;
  const RefPtr<QueuePoster> poster_;

  mutable Lock any_thread_lock_;
  AnyThread any_thread_;

  MainThreadOnly main_thread_only_;

  ReloadFlag reload_flag_;

  const bool monitors_quiescence_;
  const bool notifies_observers_;
  const bool stamps_queue_time_;
};

namespace internal {

// Whether a delayed post numbered `sequence_num` at `now` is one of the
// 1 in 10,000 whose delay and queue size are recorded.
bool IsSampledDelayedPost(MonotonicTime now, int32_t sequence_num);
// The monotonic time of the Unix epoch, fixed once per process.
MonotonicTime UnixEpochTicks();

}  // namespace internal

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
