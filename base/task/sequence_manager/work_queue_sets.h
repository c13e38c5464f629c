// The work-queue sets: one min-heap of non-empty work queues per priority.

#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "base/task/sequence_manager/queue_priority.h"
#include "base/task/sequence_manager/task_order_key.h"

namespace base::sequence_manager {

class WorkQueue;

// Told when the heap of a priority turns empty or non-empty.
class QueueHeapsListener {
 public:
  virtual ~QueueHeapsListener() = default;
  virtual void PrioritySetEmptied(size_t priority) = 0;
  virtual void PrioritySetFilled(size_t priority) = 0;
};

namespace internal {

// A min-heap of work queues on their front keys. Every entry's work queue
// stores the entry's index, so removal and key changes need no search.
class WorkQueueHeap {
 public:
  struct Entry {
    TaskOrderKey key;
    WorkQueue* queue;
  };

  WorkQueueHeap();
  WorkQueueHeap(const WorkQueueHeap&) = delete;
  WorkQueueHeap& operator=(const WorkQueueHeap&) = delete;
  // Marks every queue still in the heap as out of it.
  ~WorkQueueHeap();

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const Entry& top() const { return entries_.front(); }
  const std::vector<Entry>& entries() const { return entries_; }

  void Insert(Entry entry);
  // The queue at `index` gets kInvalidHeapIndex.
  void EraseAt(size_t index);
  // The entry at the top becomes `entry`, which then moves down.
  void ReplaceTop(Entry entry);
  void ChangeKey(size_t index, TaskOrderKey key);

 private:
  // Both write each moved entry's index into its queue.
  void MoveUp(size_t index);
  void MoveDown(size_t index);
  void Place(size_t index, Entry entry);

  std::vector<Entry> entries_;
};

}  // namespace internal

// The work queues of one kind ("immediate" or "delayed") of every task queue
// of a sequence manager. A work queue is in the heap of its set index exactly
// while it has a front task, under that task's key. A priority above
// kBestEffortPriority traps.
class WorkQueueHeaps {
 public:
  // The top of a heap.
  struct OldestQueue {
    WorkQueue* work_queue;
    TaskOrderKey key;
  };

  // `name` must outlive the sets; `observer` is told of priorities whose
  // heap turns empty or non-empty.
  WorkQueueHeaps(const char* name, QueueHeapsListener* observer);
  WorkQueueHeaps(const WorkQueueHeaps&) = delete;
  WorkQueueHeaps& operator=(const WorkQueueHeaps&) = delete;
  ~WorkQueueHeaps();

  // Assigns `work_queue` to these sets at `priority`; enters it into the heap
  // when it has a front task.
  void AddQueue(WorkQueue* work_queue, size_t priority);
  // Takes `work_queue` out of these sets and out of its heap.
  void RemoveQueue(WorkQueue* work_queue);
  // A batch filled the empty `work_queue`; traps when it has no front task.
  void FirstTaskPushed(WorkQueue* work_queue);
  // `work_queue`, the top of its heap, lost its front task.
  void AfterFrontPopped(WorkQueue* work_queue);
  // The front task of `work_queue`, which is in its heap, changed or went.
  void FrontTaskChanged(WorkQueue* work_queue);

  // The top of the heap of `priority`, or none.
  std::optional<OldestQueue> OldestQueueInSet(size_t priority) const;
  bool IsPriorityEmpty(size_t priority) const;

  const char* name() const { return name_; }

 private:
  internal::WorkQueueHeap& HeapFor(size_t priority);
  const internal::WorkQueueHeap& HeapFor(size_t priority) const;
  // Removes the entry at `index` and tells the observer when the heap empties.
  void EraseAndNotify(size_t priority, size_t index);
  void InsertAndNotify(size_t priority, WorkQueue* work_queue, TaskOrderKey key);

  const char* name_;
  std::array<internal::WorkQueueHeap, kQueuePriorityCount> heaps_;
  QueueHeapsListener* observer_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_SETS_H_
