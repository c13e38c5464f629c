/*
 * Posts each task to the delegate together with a newly made parallel Sequence, so no two posts
 * share a sequence and the pool may run them at the same time.
 */
#include "base/task/thread_pool/pool_parallel_runner.h"

#include <utility>

#include "base/memory/ref_ptr.h"
#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/task/thread_pool/sequence.h"

namespace base {

PoolParallelRunner::PoolParallelRunner(const TaskOptions& options,
                                       PooledTaskRunnerDelegate* delegate)
    : options_(options), delegate_(delegate) {}

PoolParallelRunner::~PoolParallelRunner() = default;

bool PoolParallelRunner::PostDelayedTask(const CodeLocation& from_here, OnceClosure task,
                                         Duration delay) {
  // While another delegate, or none, is active, the post is refused and the closure is destroyed
  // with the call.
  if (!PooledTaskRunnerDelegate::MatchesCurrentDelegate(delegate_)) return false;
  // Unlike the sequenced runner's tasks, these get no leeway.
  return delegate_->PostTaskWithSequence(
      PooledTask(from_here, std::move(task), MonotonicTime::Now(), delay, Duration()),
      MakeRefCounted<Sequence>(options_, this, WorkSourceMode::kParallel));
}

}  // namespace base
