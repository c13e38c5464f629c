// The runner of a task-queue handle whose queue is gone: it refuses every
// post and destroys the task on the posting thread.

#ifndef BASE_TASK_SEQUENCE_MANAGER_DISCARDING_TASK_RUNNER_H_
#define BASE_TASK_SEQUENCE_MANAGER_DISCARDING_TASK_RUNNER_H_

#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/bound_thread_record.h"
#include "base/task/task_runner.h"

namespace base::sequence_manager {

class DiscardingTaskRunner final : public SingleThreadTaskRunner {
 public:
  // Belongs to the creating thread.
  DiscardingTaskRunner();

  bool PostDelayedTask(const CodeLocation& from_here, OnceClosure task, Duration delay) override;
  bool PostNonNestableDelayedTask(const CodeLocation& from_here, OnceClosure task,
                                  Duration delay) override;
  bool RunsTasksInCurrentSequence() const override;

 private:
  ~DiscardingTaskRunner() override;

  const RefPtr<BoundThreadRecord> sequence_checker_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_DISCARDING_TASK_RUNNER_H_
