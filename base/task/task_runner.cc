/*
 * Implements the non-pure runner methods through PostDelayedTask() and routes a runner's final
 * release to its virtual OnDestruct().
 */
#include "base/task/task_runner.h"

#include <memory>
#include <utility>

namespace base {

namespace internal {

// Calling the virtual hook lets a subclass replace the default delete.
void TaskRunnerTraits::Destruct(const TaskRunner* runner) { runner->OnDestruct(); }

}  // namespace internal

bool TaskRunner::PostTask(const CodeLocation& from_here, OnceClosure task) {
  // A zero Duration means no delay.
  return PostDelayedTask(from_here, std::move(task), Duration());
}

void TaskRunner::OnDestruct() const { delete this; }

DelayedTaskToken SequencedTaskRunner::PostCancelableDelayedTask(const CodeLocation& from_here,
                                                                OnceClosure task, Duration delay) {
  // The cancellation object wraps the task; only after a successful post does the token take
  // ownership of it.
  auto cancellation = std::make_unique<internal::DelayedTaskCancellation>();
  // A refused task never runs; a live-looking token would lie about it.
  if (!PostDelayedTask(from_here, cancellation->Wrap(std::move(task)), delay)) {
    return DelayedTaskToken();
  }
  return DelayedTaskToken(std::move(cancellation));
}

DelayedTaskToken SequencedTaskRunner::PostCancelableDelayedTaskAt(const CodeLocation& from_here,
                                                                  OnceClosure task,
                                                                  MonotonicTime run_time,
                                                                  DelayMode delay_mode) {
  auto cancellation = std::make_unique<internal::DelayedTaskCancellation>();
  if (!PostDelayedTaskAt(from_here, cancellation->Wrap(std::move(task)), run_time, delay_mode)) {
    return DelayedTaskToken();
  }
  return DelayedTaskToken(std::move(cancellation));
}

bool SequencedTaskRunner::PostDelayedTaskAt(const CodeLocation& from_here, OnceClosure task,
                                            MonotonicTime run_time, DelayMode /*delay_mode*/) {
  // A null run time becomes a zero delay; a run time already past gives a negative one.
  // `delay_mode` plays no part.
  const Duration delay = run_time.is_null() ? Duration() : run_time - MonotonicTime::Now();
  return PostDelayedTask(from_here, std::move(task), delay);
}

}  // namespace base
