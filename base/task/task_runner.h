// Receivers of posted tasks.
//
// A `TaskRunner` queues a task to run later, somewhere. A
// `SequencedTaskRunner` runs its tasks one at a time, in posting order for
// equal run times, and can tell whether the calling code runs on its
// sequence; a `SingleThreadTaskRunner` also runs them all on one thread.
// Runners are reference counted with an atomic count that starts at 0; the
// last release, on whatever thread, calls OnDestruct(), which deletes the
// runner.
//
// A runner owns a posted callback from the call on: a refused post destroys
// it, with its bound arguments, on the posting thread and returns false.
//
//   runner->PostTask(FROM_HERE, BindOnce(&Cache::Trim, cache));
//   runner->PostDelayedTask(FROM_HERE, std::move(retry), Duration::FromSeconds(1));

#ifndef BASE_TASK_TASK_RUNNER_H_
#define BASE_TASK_TASK_RUNNER_H_

#include "base/functional/callback.h"
#include "base/location/code_location.h"
#include "base/memory/ref_counted.h"
#include "base/task/delay_mode.h"
#include "base/task/delayed_task_token.h"
#include "base/time/time.h"

namespace base {

class TaskRunner;

namespace internal {

// Sends the last release of a runner to its OnDestruct().
struct TaskRunnerTraits {
  static void Destruct(const TaskRunner* runner);
};

}  // namespace internal

class TaskRunner : public AtomicRefCounted<TaskRunner, internal::TaskRunnerTraits> {
 public:
  // Queues `task` to run no earlier than `delay` from now; false when the
  // runner refused it (the task is destroyed then).
  virtual bool PostDelayedTask(const CodeLocation& from_here, OnceClosure task, Duration delay) = 0;

  // PostDelayedTask() without delay.
  bool PostTask(const CodeLocation& from_here, OnceClosure task);

 protected:
  friend struct internal::TaskRunnerTraits;

  TaskRunner() = default;
  virtual ~TaskRunner() = default;

  // The last release; deletes the runner.
  virtual void OnDestruct() const;
};

class SequencedTaskRunner : public TaskRunner {
 public:
  // Like PostDelayedTask(), but the task must not run inside a nested run
  // loop.
  virtual bool PostNonNestableDelayedTask(const CodeLocation& from_here, OnceClosure task,
                                          Duration delay) = 0;

  // Posts `task` through PostDelayedTask() so that the returned token can
  // cancel it. A refused post returns an empty token.
  virtual DelayedTaskToken PostCancelableDelayedTask(const CodeLocation& from_here,
                                                     OnceClosure task, Duration delay);
  // The same through PostDelayedTaskAt().
  virtual DelayedTaskToken PostCancelableDelayedTaskAt(const CodeLocation& from_here,
                                                       OnceClosure task, MonotonicTime run_time,
                                                       DelayMode delay_mode);
  // Queues `task` to run no earlier than `run_time`; a null run time means
  // at once. Runners that do not override it drop `delay_mode`.
  virtual bool PostDelayedTaskAt(const CodeLocation& from_here, OnceClosure task,
                                 MonotonicTime run_time, DelayMode delay_mode);

  // Whether the calling code runs on this runner's sequence.
  virtual bool RunsTasksInCurrentSequence() const = 0;

 protected:
  ~SequencedTaskRunner() override = default;
};

// A sequenced runner whose tasks all run on one thread.
class SingleThreadTaskRunner : public SequencedTaskRunner {
 protected:
  ~SingleThreadTaskRunner() override = default;
};

}  // namespace base

#endif  // BASE_TASK_TASK_RUNNER_H_
