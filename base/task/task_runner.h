// Receivers of posted tasks.
//
// A `TaskRunner` queues a task to run later, somewhere; a
// `SequencedTaskRunner` runs its tasks one at a time in posting order and
// can tell whether the calling code runs on its sequence. Runners are
// reference counted with an atomic count that starts at 0; the last release
// calls OnDestruct(), which deletes the runner.
//
// A runner owns a posted callback from the call on: a refused post destroys
// it, with its bound arguments, and returns false.

#ifndef BASE_TASK_TASK_RUNNER_H_
#define BASE_TASK_TASK_RUNNER_H_

#include "base/functional/callback.h"
#include "base/location/code_location.h"
#include "base/memory/ref_counted.h"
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

  // Whether the calling code runs on this runner's sequence.
  virtual bool RunsTasksInCurrentSequence() const = 0;

 protected:
  ~SequencedTaskRunner() override = default;
};

}  // namespace base

#endif  // BASE_TASK_TASK_RUNNER_H_
