// The record a task queue keeps for one posted task.

#ifndef BASE_TASK_SEQUENCE_MANAGER_QUEUED_TASK_H_
#define BASE_TASK_SEQUENCE_MANAGER_QUEUED_TASK_H_

#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_manager/task_order_key.h"
#include "base/task/task_runner.h"

namespace base::sequence_manager {

// A `PendingTask` plus what the queue needs to order and run it. Moved, never
// copied; destroying it destroys the callback with its bound arguments and
// releases the runner reference.
struct QueuedTask : PendingTask {
  QueuedTask();
  // Takes the fields of `task`; the queue's fields keep their defaults.
  explicit QueuedTask(PendingTask&& task);
  QueuedTask(QueuedTask&& other) noexcept;
  QueuedTask& operator=(QueuedTask&& other) noexcept;
  ~QueuedTask();

  // Whether the callback reports cancellation. A task without a callback is
  // not cancelled by this test; work queues treat it as cancelled themselves.
  bool IsCancelled() const;

  // {enqueue_order, latest run time or null, sequence_num}.
  TaskOrderKey GetOrderKey() const;

  // May run inside a nested run loop.
  bool nestable = true;
  // Posted with a delay shorter than 32 ms.
  bool is_high_res = false;
  // Copied from the runner that posted the task.
  uint8_t task_type = 0;
  // The `TaskQueueTaskRunner` that posted the task, kept alive with it.
  RefPtr<SingleThreadTaskRunner> task_runner;
  // 0 until the task reaches a work queue (delayed tasks) or its post
  // (immediate tasks).
  uint64_t enqueue_order = 0;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_QUEUED_TASK_H_
