// The task runner of one task queue and one task type.
//
// Runners keep the queue's poster and thread record alive, not the queue:
// they may outlive it, and their posts are then refused.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_TASK_RUNNER_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_TASK_RUNNER_H_

#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/bound_thread_record.h"
#include "base/task/sequence_manager/queue_poster.h"
#include "base/task/task_runner.h"

namespace base::sequence_manager {

class TaskQueueTaskRunner final : public SingleThreadTaskRunner {
 public:
  TaskQueueTaskRunner(RefPtr<QueuePoster> poster, RefPtr<BoundThreadRecord> associated_thread,
                      uint8_t task_type);

  bool PostDelayedTask(const CodeLocation& from_here, OnceClosure task, Duration delay) override;
  bool PostNonNestableDelayedTask(const CodeLocation& from_here, OnceClosure task,
                                  Duration delay) override;
  bool PostDelayedTaskAt(const CodeLocation& from_here, OnceClosure task, MonotonicTime run_time,
                         DelayMode delay_mode) override;
  bool RunsTasksInCurrentSequence() const override;

  uint8_t task_type() const { return task_type_; }

 private:
  ~TaskQueueTaskRunner() override;

  const RefPtr<QueuePoster> poster_;
  const RefPtr<BoundThreadRecord> associated_thread_;
  const uint8_t task_type_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_TASK_RUNNER_H_
