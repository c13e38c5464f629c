// A task queue's delayed tasks that are not yet due: a min-heap by latest
// run time, ties broken by sequence number. Touched only on the queue's own
// thread.

#ifndef BASE_TASK_SEQUENCE_MANAGER_DELAYED_INCOMING_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_DELAYED_INCOMING_QUEUE_H_

#include <cstddef>
#include <span>
#include <vector>

#include "base/task/sequence_manager/queued_task.h"

namespace base::sequence_manager {

class DelayedIncomingQueue {
 public:
  DelayedIncomingQueue();
  DelayedIncomingQueue(DelayedIncomingQueue&& other) noexcept;
  DelayedIncomingQueue& operator=(DelayedIncomingQueue&& other) noexcept;
  DelayedIncomingQueue(const DelayedIncomingQueue&) = delete;
  DelayedIncomingQueue& operator=(const DelayedIncomingQueue&) = delete;
  ~DelayedIncomingQueue();

  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }

  void push(QueuedTask task);
  // The most urgent task; the queue must not be empty.
  const QueuedTask& top() const { return heap_.front(); }
  QueuedTask& top() { return heap_.front(); }
  // Takes the most urgent task out.
  QueuedTask take_top();
  // Removes every cancelled task, keeping the others in their relative
  // order before restoring the heap, and destroys the removed tasks last.
  void SweepCancelledTasks();

  // How many tasks were posted with a delay under 32 ms.
  size_t high_resolution_count() const { return high_resolution_count_; }
  bool has_pending_high_resolution_tasks() const { return high_resolution_count_ > 0; }

  // The heap array, for descriptions.
  std::span<const QueuedTask> heap_array() const { return heap_; }

 private:
  // Whether `a` must sit above `b`.
  static bool Before(const QueuedTask& a, const QueuedTask& b);
  void SiftUp(size_t index);
  void SiftDown(size_t index);

  std::vector<QueuedTask> heap_;
  size_t high_resolution_count_ = 0;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_DELAYED_INCOMING_QUEUE_H_
