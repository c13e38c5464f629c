// The task executor of a thread that runs its own tasks.
//
// A `Thread` engages a `ThreadTaskExecutor` once its scheduler is bound, so
// that posts made "with traits" from that thread go to the thread's own
// default runner; the traits themselves are ignored.

#ifndef BASE_TASK_THREAD_TASK_EXECUTOR_H_
#define BASE_TASK_THREAD_TASK_EXECUTOR_H_

#include "base/functional/callback.h"
#include "base/location/code_location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/time/time.h"

namespace base {

// Posts tasks and hands out runners by task traits.
class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;

  virtual bool PostDelayedTask(const TaskOptions& traits, const CodeLocation& from_here,
                               OnceClosure task, Duration delay) = 0;
  virtual RefPtr<TaskRunner> CreateTaskRunner(const TaskOptions& traits) = 0;
  virtual RefPtr<SequencedTaskRunner> CreateSequencedTaskRunner(const TaskOptions& traits) = 0;
  virtual RefPtr<SingleThreadTaskRunner> CreateSingleThreadTaskRunner(
      const TaskOptions& traits) = 0;
  virtual RefPtr<SingleThreadTaskRunner> CreateComStaTaskRunner(const TaskOptions& traits) = 0;
};

// The calling thread's current executor, or null.
TaskExecutor* GetTaskExecutorForCurrentThread();

class ThreadTaskExecutor : public TaskExecutor {
 public:
  // Becomes the calling thread's current executor, remembering the previous
  // one.
  explicit ThreadTaskExecutor(RefPtr<SingleThreadTaskRunner> runner);
  ThreadTaskExecutor(const ThreadTaskExecutor&) = delete;
  ThreadTaskExecutor& operator=(const ThreadTaskExecutor&) = delete;
  // Makes the previous executor (or none) current again.
  ~ThreadTaskExecutor() override;

  // TaskExecutor: every operation uses the held runner.
  bool PostDelayedTask(const TaskOptions& traits, const CodeLocation& from_here, OnceClosure task,
                       Duration delay) override;
  RefPtr<TaskRunner> CreateTaskRunner(const TaskOptions& traits) override;
  RefPtr<SequencedTaskRunner> CreateSequencedTaskRunner(const TaskOptions& traits) override;
  RefPtr<SingleThreadTaskRunner> CreateSingleThreadTaskRunner(const TaskOptions& traits) override;
  RefPtr<SingleThreadTaskRunner> CreateComStaTaskRunner(const TaskOptions& traits) override;

 private:
  RefPtr<SingleThreadTaskRunner> runner_;
  TaskExecutor* const previous_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_TASK_EXECUTOR_H_
