/*
 * Posts each task to its queue through the shared poster, tagging it with this runner's task type
 * and passing a reference to the runner itself along with the request. Whether a post succeeds is
 * whatever the poster's PostTask returns. The thread record answers whether the caller is on the
 * queue's thread.
 */
#include "base/task/sequence_manager/task_queue_task_runner.h"

#include <utility>

namespace base::sequence_manager {

TaskQueueTaskRunner::TaskQueueTaskRunner(RefPtr<QueuePoster> poster,
                                         RefPtr<BoundThreadRecord> associated_thread,
                                         uint8_t task_type)
    : poster_(std::move(poster)),
      associated_thread_(std::move(associated_thread)),
      task_type_(task_type) {}

TaskQueueTaskRunner::~TaskQueueTaskRunner() = default;

bool TaskQueueTaskRunner::PostDelayedTask(const CodeLocation& from_here, OnceClosure task,
                                          Duration delay) {
  // Nestable post with a relative delay; the request carries the runner it came through.
  return poster_->PostTask(TaskPostRequest::WithDelay(std::move(task), from_here,
                                                      /*nestable=*/true, task_type_, delay,
                                                      RefPtr<SingleThreadTaskRunner>(this)));
}

bool TaskQueueTaskRunner::PostNonNestableDelayedTask(const CodeLocation& from_here,
                                                     OnceClosure task, Duration delay) {
  // Same request as PostDelayedTask, but marked non-nestable.
  return poster_->PostTask(TaskPostRequest::WithDelay(std::move(task), from_here,
                                                      /*nestable=*/false, task_type_, delay,
                                                      RefPtr<SingleThreadTaskRunner>(this)));
}

bool TaskQueueTaskRunner::PostDelayedTaskAt(const CodeLocation& from_here, OnceClosure task,
                                            MonotonicTime run_time, DelayMode delay_mode) {
  // Takes an absolute run time instead of a delay and passes delay_mode through unchanged.
  return poster_->PostTask(
      TaskPostRequest::WithRunTime(std::move(task), from_here, /*nestable=*/true, task_type_,
                                   run_time, delay_mode, RefPtr<SingleThreadTaskRunner>(this)));
}

bool TaskQueueTaskRunner::RunsTasksInCurrentSequence() const {
  // True only on the thread the shared record is bound to, whichever queue the runner belongs to.
  return associated_thread_->IsBoundToCurrentThread();
}

}  // namespace base::sequence_manager
