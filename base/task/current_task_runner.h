// The task runners of the code that runs now.
//
// While a sequence's task runs, its runner is the thread's current sequenced
// runner; a thread with its own task queue also publishes its default
// runner as the current single-thread runner. Code reads them to post
// follow-up work to where it runs:
//
//   GetCurrentSequenceTaskRunner()->PostTask(FROM_HERE, std::move(next));
//
// The scopes clear their slot on exit instead of restoring an outer value:
// their owners never nest two of one kind on a thread.

#ifndef BASE_TASK_CURRENT_TASK_RUNNER_H_
#define BASE_TASK_CURRENT_TASK_RUNNER_H_

#include "base/memory/ref_ptr.h"
#include "base/task/task_runner.h"

namespace base {

// Makes `runner` the thread's current sequenced runner while it lives.
class CurrentSequenceTaskRunnerScope {
 public:
  explicit CurrentSequenceTaskRunnerScope(RefPtr<SequencedTaskRunner> runner);
  ~CurrentSequenceTaskRunnerScope();

  CurrentSequenceTaskRunnerScope(const CurrentSequenceTaskRunnerScope&) = delete;
  CurrentSequenceTaskRunnerScope& operator=(const CurrentSequenceTaskRunnerScope&) = delete;

  SequencedTaskRunner* runner() const { return runner_.get(); }

 private:
  const RefPtr<SequencedTaskRunner> runner_;
};

// Makes `runner` the thread's current single-thread and sequenced runner
// while it lives.
class CurrentThreadTaskRunnerScope {
 public:
  explicit CurrentThreadTaskRunnerScope(RefPtr<SingleThreadTaskRunner> runner);
  ~CurrentThreadTaskRunnerScope();

  CurrentThreadTaskRunnerScope(const CurrentThreadTaskRunnerScope&) = delete;
  CurrentThreadTaskRunnerScope& operator=(const CurrentThreadTaskRunnerScope&) = delete;

  SingleThreadTaskRunner* runner() const { return runner_.get(); }

 private:
  const RefPtr<SingleThreadTaskRunner> runner_;
  CurrentSequenceTaskRunnerScope sequence_scope_;
};

// The current sequenced runner; traps when there is none.
RefPtr<SequencedTaskRunner> GetCurrentSequenceTaskRunner();
// The current single-thread runner; traps when there is none.
RefPtr<SingleThreadTaskRunner> GetCurrentThreadTaskRunner();
// Whether the thread has a current single-thread runner.
bool HasCurrentThreadTaskRunner();
// Whether the thread has a current sequenced runner.
bool HasCurrentSequenceTaskRunner();

}  // namespace base

#endif  // BASE_TASK_CURRENT_TASK_RUNNER_H_
