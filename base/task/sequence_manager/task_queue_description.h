// Descriptions of tasks, task queues and the sequence manager as generic
// values, for trace snapshots and DescribePendingWork(). They hold copies,
// never references into the queues.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_DESCRIPTION_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_DESCRIPTION_H_

#include <optional>
#include <span>
#include <string>

#include "base/task/sequence_manager/queued_task.h"
#include "base/task/sequence_manager/task_deque.h"
#include "base/task/sequence_manager/task_queue_name.h"
#include "base/time/time.h"
#include "base/values/dynamic_value.h"

namespace base::sequence_manager {

class WorkQueue;

// {"posted_from", "enqueue_order" (only when not 0; its low 32 bits),
// "sequence_num", "nestable", "is_high_res", "is_cancelled",
// "delayed_run_time" (ms), "delayed_run_time_milliseconds_from_now"}.
ValueDict DescribeTask(const QueuedTask& task, MonotonicTime now);
// The descriptions of `tasks`, front to back.
ValueList DescribeTasks(const TaskDeque& tasks, MonotonicTime now);
// The descriptions of `tasks` in array order (the delayed incoming queue's
// heap array).
ValueList DescribeTasks(std::span<const QueuedTask> tasks, MonotonicTime now);

// What a task queue's description reads; `TaskQueueImpl::Describe` fills it
// under the queue's any-thread lock.
struct TaskQueueDescriptionInput {
  TaskQueueName name = TaskQueueName::kUnknownTq;
  bool unregistered = false;
  // The rest is read only for a registered queue.
  const void* queue_address = nullptr;
  const TaskDeque* immediate_incoming_queue = nullptr;
  const WorkQueue* immediate_work_queue = nullptr;
  const WorkQueue* delayed_work_queue = nullptr;
  // The delayed incoming queue's heap array.
  std::span<const QueuedTask> delayed_incoming_queue;
  // The top delayed task's run time minus the clock's now; set only when
  // the delayed incoming queue has a task.
  std::optional<Duration> delay_to_next_task;
  // Adds the four task lists.
  bool verbose = false;
  MonotonicTime now;
};

// The dictionary of one task queue: {"name", "unregistered": true} for an
// unregistered queue, else its sizes, capacities, optional delay and task
// lists, and "priority".
ValueDict DescribeTaskQueue(const TaskQueueDescriptionInput& input);

// Whether trace snapshots carry the task lists of every queue.
bool VerboseSnapshotsEnabled();

// The parts of the sequence manager's description.
struct SequenceManagerDescriptionInput {
  ValueList active_queues;
  ValueList queues_to_gracefully_shutdown;
  ValueList queues_to_delete;
  ValueDict selector;
  // Both set, or neither, when a work queue was just selected.
  const char* selected_queue = nullptr;
  const char* work_queue_name = nullptr;
  // The clock source's {"name": ...}, or none.
  std::optional<ValueDict> time_domain;
  ValueDict wake_up_queue;
  ValueDict non_waking_wake_up_queue;
};

// {"active_queues", "queues_to_gracefully_shutdown", "queues_to_delete",
// "selector", ["selected_queue", "work_queue_name"], "time_domain",
// "wake_up_queue", "non_waking_wake_up_queue"}.
ValueDict DescribeSequenceManager(SequenceManagerDescriptionInput&& input);

// The description as the JSON text of DescribePendingWork(): pretty printed,
// integral doubles without a fraction, at most 200 levels deep.
std::string WritePendingWorkJson(const ValueDict& description);

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_DESCRIPTION_H_
