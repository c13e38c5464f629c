// A sequenced task runner over the thread pool: its tasks run one at a time,
// in posting order for equal run times, on whichever worker takes its
// sequence.
//
//   RefPtr<PooledSequencedTaskRunner> runner =
//       MakeRefCounted<PooledSequencedTaskRunner>(options, delegate);
//   runner->PostTask(FROM_HERE, BindOnce(&Journal::Append, journal, entry));

#ifndef BASE_TASK_THREAD_POOL_POOLED_SEQUENCED_TASK_RUNNER_H_
#define BASE_TASK_THREAD_POOL_POOLED_SEQUENCED_TASK_RUNNER_H_

#include "base/functional/callback.h"
#include "base/location/code_location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/delay_mode.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/time/time.h"

namespace base {

class PooledTaskRunnerDelegate;
class Sequence;

class PooledSequencedTaskRunner : public SequencedTaskRunner {
 public:
  // Posts go to `delegate` while it is the active delegate; its sequence
  // gets `options`.
  PooledSequencedTaskRunner(const TaskOptions& options, PooledTaskRunnerDelegate* delegate);

  PooledSequencedTaskRunner(const PooledSequencedTaskRunner&) = delete;
  PooledSequencedTaskRunner& operator=(const PooledSequencedTaskRunner&) = delete;

  // SequencedTaskRunner:
  bool PostDelayedTask(const CodeLocation& from_here, OnceClosure task, Duration delay) override;
  // Pool workers never nest run loops, so this is a plain post.
  bool PostNonNestableDelayedTask(const CodeLocation& from_here, OnceClosure task,
                                  Duration delay) override;
  bool PostDelayedTaskAt(const CodeLocation& from_here, OnceClosure task, MonotonicTime run_time,
                         DelayMode delay_mode) override;
  // True only inside a task of this runner's sequence.
  bool RunsTasksInCurrentSequence() const override;

  // Makes the sequence's work run at `priority` from now on.
  virtual void UpdatePriority(TaskPriority priority);

  Sequence* sequence() const { return sequence_.get(); }

 protected:
  ~PooledSequencedTaskRunner() override;

 private:
  PooledTaskRunnerDelegate* const delegate_;
  const RefPtr<Sequence> sequence_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOLED_SEQUENCED_TASK_RUNNER_H_
