/*
 * Owns one Sequence made with the runner and sends every accepted post to the delegate with that
 * same sequence, which is what keeps the runner's tasks one at a time. Each post first checks that
 * its delegate is the active one and otherwise returns false without posting. Priority changes go
 * to the delegate for the shared sequence.
 */
#include "base/task/thread_pool/pooled_sequenced_task_runner.h"

#include <utility>

#include "base/task/sequence_stamp.h"
#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/task/thread_pool/sequence.h"

namespace base {

PooledSequencedTaskRunner::PooledSequencedTaskRunner(const TaskOptions& options,
                                                     PooledTaskRunnerDelegate* delegate)
    : delegate_(delegate),
      sequence_(MakeRefCounted<Sequence>(options, this, WorkSourceMode::kSequenced)) {}

PooledSequencedTaskRunner::~PooledSequencedTaskRunner() = default;

bool PooledSequencedTaskRunner::PostDelayedTask(const CodeLocation& from_here, OnceClosure task,
                                                Duration delay) {
  // Sequenced tasks take their leeway from GetTaskLeeway, while the parallel runner's get none.
  if (!PooledTaskRunnerDelegate::MatchesCurrentDelegate(delegate_)) return false;
  return delegate_->PostTaskWithSequence(
      PooledTask(from_here, std::move(task), MonotonicTime::Now(), delay, GetTaskLeeway()),
      sequence_);
}

bool PooledSequencedTaskRunner::PostNonNestableDelayedTask(const CodeLocation& from_here,
                                                           OnceClosure task, Duration delay) {
  return PostDelayedTask(from_here, std::move(task), delay);
}

// Same path as PostDelayedTask, but with an absolute run time and the caller's delay mode.
bool PooledSequencedTaskRunner::PostDelayedTaskAt(const CodeLocation& from_here, OnceClosure task,
                                                  MonotonicTime run_time, DelayMode delay_mode) {
  if (!PooledTaskRunnerDelegate::MatchesCurrentDelegate(delegate_)) return false;
  return delegate_->PostTaskWithSequence(
      PooledTask(from_here, std::move(task), MonotonicTime::Now(), run_time, GetTaskLeeway(),
                 delay_mode),
      sequence_);
}

bool PooledSequencedTaskRunner::RunsTasksInCurrentSequence() const {
  // Compares the stamp of the sequence the calling thread runs with this runner's sequence stamp.
  return SequenceStamp::GetForCurrentThread().IsValidAndEquals(sequence_->stamp());
}

void PooledSequencedTaskRunner::UpdatePriority(TaskPriority priority) {
  // Unlike the posts, this makes no active-delegate check before calling the delegate.
  delegate_->UpdatePriority(sequence_, priority);
}

}  // namespace base
