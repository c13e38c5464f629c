// The queues from which the selector takes a task queue's tasks.
//
// Each task queue owns two work queues: "immediate", filled by swapping in the
// task queue's whole incoming queue, and "delayed", filled with delayed tasks
// whose time has come. A non-empty work queue sits in a heap of its
// `WorkQueueHeaps`, keyed by its front task's `TaskOrderKey`; every operation
// here keeps that entry up to date. Only the sequence manager's thread
// touches work queues.

#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/task/sequence_manager/queued_task.h"
#include "base/task/sequence_manager/task_deque.h"
#include "base/task/sequence_manager/task_order_key.h"
#include "base/time/time.h"
#include "base/values/dynamic_value.h"

namespace base::sequence_manager {

class TaskQueueImpl;
class WorkQueue;
class WorkQueueHeaps;

// Which of a task queue's two work queues this is.
enum class WorkQueueType : int32_t {
  kImmediateWorkQueue = 0,
  kDelayedWorkQueue = 1,
};

// What work queues and the selector need of the task queue that owns them.
// `TaskQueueImpl` implements it; the sequence manager turns the owner of a
// chosen work queue back into its `TaskQueueImpl` with a static_cast.
class WorkQueueOwner {
 public:
  // Swaps the task queue's incoming queue into `destination`, the empty
  // deque of its immediate work queue, under the task queue's lock.
  virtual void DrainImmediateIncoming(TaskDeque& destination) = 0;
  // Emits the queue-size trace counter when its category is on.
  virtual void TraceQueueSize() = 0;
  virtual WorkQueue* immediate_work_queue() = 0;
  virtual WorkQueue* delayed_work_queue() = 0;

 protected:
  ~WorkQueueOwner() = default;
};

// One work queue. Tasks are pushed at the back only through a
// `WorkQueueBatchPusher`, so that the heaps learn of a newly filled queue
// once per batch.
class WorkQueue {
 public:
  // Marks "not in a heap".
  static constexpr size_t kInvalidHeapIndex = static_cast<size_t>(-1);

  // `name` is "immediate" or "delayed" and must outlive the queue.
  WorkQueue(WorkQueueOwner* task_queue, const char* name, WorkQueueType type);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  // Leaves its heap when it is still in one, then destroys the tasks.
  ~WorkQueue();

  bool Empty() const { return tasks_.empty(); }
  size_t Size() const { return tasks_.Size(); }
  size_t Capacity() const { return tasks_.Capacity(); }
  // The front task, or null.
  const QueuedTask* FrontTask() const;
  // The front task's key, or none when empty.
  std::optional<TaskOrderKey> FrontTaskOrder() const;

  // Puts a task that the sequence manager set aside back at the front.
  void ReinsertNonNestableTask(QueuedTask task);
  // Takes the task queue's incoming queue; the work queue must be empty.
  void DrainImmediateIncoming();
  // Takes the front task out. A kImmediateWorkQueue that runs empty takes the
  // task queue's incoming queue at once. The queue must be the top of its
  // heap.
  QueuedTask PopFromWorkQueue();
  // Removes cancelled (or callback-less) tasks from the front, stopping at the
  // first live task. Returns whether any was removed; false for a queue in no
  // heaps.
  bool DropCancelledFront();
  void ShrinkIfIdle() { tasks_.ShrinkIfIdle(); }

  // Called by `WorkQueueHeaps` only.
  void AttachToQueueHeaps(WorkQueueHeaps* heaps) { heaps_ = heaps; }
  void SetHeapIndex(size_t heap_index) { heap_index_ = heap_index; }
  void AssignSetIndex(size_t set_index) { set_index_ = set_index; }

  // The descriptions of the tasks, front to back.
  ValueList AsValue(MonotonicTime now) const;

  const TaskDeque& tasks() const { return tasks_; }
  WorkQueueHeaps* heaps() const { return heaps_; }
  WorkQueueOwner* task_queue() const { return task_queue_; }
  // The priority under which the queue sits in its heaps.
  size_t set_index() const { return set_index_; }
  size_t heap_index() const { return heap_index_; }
  bool InHeap() const { return heap_index_ != kInvalidHeapIndex; }
  const char* name() const { return name_; }
  WorkQueueType type() const { return type_; }

 private:
  friend class WorkQueueBatchPusher;

  // A kImmediateWorkQueue that ran empty takes the incoming queue at once;
  // then storage is given back when it has been idle.
  void RefillAndShrinkAfterEmptied();

  TaskDeque tasks_;
  WorkQueueHeaps* heaps_ = nullptr;
  WorkQueueOwner* task_queue_;
  size_t set_index_ = 0;
  size_t heap_index_ = kInvalidHeapIndex;
  const char* name_;
  WorkQueueType type_;
};

// Pushes a batch of tasks at the back of a work queue; on destruction tells
// the queue's heaps when the batch filled an empty queue.
class WorkQueueBatchPusher {
 public:
  explicit WorkQueueBatchPusher(WorkQueue* work_queue);
  WorkQueueBatchPusher(const WorkQueueBatchPusher&) = delete;
  WorkQueueBatchPusher& operator=(const WorkQueueBatchPusher&) = delete;
  ~WorkQueueBatchPusher();

  void Push(QueuedTask task);

 private:
  WorkQueue* work_queue_;
  bool was_empty_;
};

namespace internal {

// Room for cancelled tasks that DropCancelledFront() keeps on the stack: 8,
// or with "DifferentWorkQueueCapacities" enabled its "StackCapacity" when
// that is 4, 16 or 24. Reads the feature's cached state and, only when it is
// enabled, the parameter.
size_t ComputeDropStackCapacity();
// ComputeDropStackCapacity() taken once per process.
size_t DropStackCapacity();

}  // namespace internal

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_H_
