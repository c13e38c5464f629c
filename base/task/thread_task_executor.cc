/*
 * Keeps the current thread's TaskExecutor pointer in a process-wide ThreadLocalSlot.
 * ThreadTaskExecutor installs itself on construction and puts back the previous pointer on
 * destruction, so executors nest like scopes on a thread. Every operation forwards to, or returns,
 * the one runner held, ignoring traits.
 */
#include "base/task/thread_task_executor.h"

#include <utility>

#include "base/threading/thread_local_slot.h"

namespace base {

namespace {

ThreadLocalSlot& CurrentExecutorSlot() {
  // A function-local static, built on first use.
  static ThreadLocalSlot slot;
  return slot;
}

}  // namespace

TaskExecutor* GetTaskExecutorForCurrentThread() {
  return static_cast<TaskExecutor*>(CurrentExecutorSlot().Get());
}

ThreadTaskExecutor::ThreadTaskExecutor(RefPtr<SingleThreadTaskRunner> runner)
    : runner_(std::move(runner)), previous_(GetTaskExecutorForCurrentThread()) {
  if (previous_ != nullptr) CurrentExecutorSlot().Set(nullptr);
  CurrentExecutorSlot().Set(static_cast<TaskExecutor*>(this));
}

// Restoring is correct only when executors are destroyed on their thread in reverse order of
// construction.
ThreadTaskExecutor::~ThreadTaskExecutor() { CurrentExecutorSlot().Set(previous_); }

bool ThreadTaskExecutor::PostDelayedTask(const TaskOptions& /*traits*/,
                                         const CodeLocation& from_here, OnceClosure task,
                                         Duration delay) {
  return runner_->PostDelayedTask(from_here, std::move(task), delay);
}

RefPtr<TaskRunner> ThreadTaskExecutor::CreateTaskRunner(const TaskOptions& /*traits*/) {
  return runner_;
}

RefPtr<SequencedTaskRunner> ThreadTaskExecutor::CreateSequencedTaskRunner(
    const TaskOptions& /*traits*/) {
  return runner_;
}

RefPtr<SingleThreadTaskRunner> ThreadTaskExecutor::CreateSingleThreadTaskRunner(
    const TaskOptions& /*traits*/) {
  return runner_;
}

RefPtr<SingleThreadTaskRunner> ThreadTaskExecutor::CreateComStaTaskRunner(
    const TaskOptions& /*traits*/) {
  return runner_;
}

}  // namespace base
