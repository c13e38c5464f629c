/*
 * Implements a runner that refuses every post, destroying the task on the posting thread. It
 * reports as its sequence the thread that created it.
 */
#include "base/task/sequence_manager/discarding_task_runner.h"

namespace base::sequence_manager {

DiscardingTaskRunner::DiscardingTaskRunner()
    : sequence_checker_(BoundThreadRecord::CreateBound()) {}

DiscardingTaskRunner::~DiscardingTaskRunner() = default;

bool DiscardingTaskRunner::PostDelayedTask(const CodeLocation& /*from_here*/, OnceClosure task,
                                           Duration /*delay*/) {
  // The task dies here, on the posting thread, before the refusal is returned.
  task.Reset();
  return false;
}

bool DiscardingTaskRunner::PostNonNestableDelayedTask(const CodeLocation& /*from_here*/,
                                                      OnceClosure task, Duration /*delay*/) {
  task.Reset();
  return false;
}

bool DiscardingTaskRunner::RunsTasksInCurrentSequence() const {
  // The record was bound in the constructor, so this holds only on the creating thread.
  return sequence_checker_->IsBoundToCurrentThread();
}

}  // namespace base::sequence_manager
