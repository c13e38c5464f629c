// A task runner over the thread pool whose tasks may run at the same time:
// each post becomes a sequence of its own.
//
//   RefPtr<PoolParallelRunner> runner =
//       MakeRefCounted<PoolParallelRunner>(options, delegate);
//   for (Shard& shard : shards) runner->PostTask(FROM_HERE, BindOnce(&Shard::Index, &shard));

#ifndef BASE_TASK_THREAD_POOL_POOL_PARALLEL_RUNNER_H_
#define BASE_TASK_THREAD_POOL_POOL_PARALLEL_RUNNER_H_

#include "base/functional/callback.h"
#include "base/location/code_location.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/time/time.h"

namespace base {

class PooledTaskRunnerDelegate;

class PoolParallelRunner : public TaskRunner {
 public:
  // Posts go to `delegate` while it is the active delegate; every task gets
  // `options`.
  PoolParallelRunner(const TaskOptions& options, PooledTaskRunnerDelegate* delegate);

  PoolParallelRunner(const PoolParallelRunner&) = delete;
  PoolParallelRunner& operator=(const PoolParallelRunner&) = delete;

  // TaskRunner:
  bool PostDelayedTask(const CodeLocation& from_here, OnceClosure task, Duration delay) override;

 protected:
  ~PoolParallelRunner() override;

 private:
  const TaskOptions options_;
  PooledTaskRunnerDelegate* const delegate_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOL_PARALLEL_RUNNER_H_
