// A pooled-runner delegate for tests: it keeps every post and priority
// update it receives instead of running anything.

#ifndef BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_TEST_DELEGATE_H_
#define BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_TEST_DELEGATE_H_

#include <utility>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/task/pending_task.h"
#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/test/task_test_helpers.h"

namespace base::test {

class RecordingPooledTaskRunnerDelegate : public PooledTaskRunnerDelegate {
 public:
  struct Post {
    PendingTask task;
    RefPtr<Sequence> sequence;
  };
  struct PriorityUpdate {
    RefPtr<Sequence> sequence;
    TaskPriority priority;
  };

  // PooledTaskRunnerDelegate:
  bool PostTaskWithSequence(PendingTask task, RefPtr<Sequence> sequence) override {
    if (!accept_posts) return false;
    posts.push_back({std::move(task), std::move(sequence)});
    return true;
  }
  void UpdatePriority(RefPtr<Sequence> sequence, TaskPriority priority) override {
    priority_updates.push_back({std::move(sequence), priority});
  }

  // False makes every post fail, as a pool that shut down does.
  bool accept_posts = true;
  std::vector<Post> posts;
  std::vector<PriorityUpdate> priority_updates;
};

// Makes a delegate the active one while it lives; none afterwards.
class ScopedActivePooledTaskRunnerDelegate {
 public:
  explicit ScopedActivePooledTaskRunnerDelegate(PooledTaskRunnerDelegate* delegate) {
    PooledTaskRunnerDelegate::SetActiveDelegate(delegate);
  }
  ~ScopedActivePooledTaskRunnerDelegate() { PooledTaskRunnerDelegate::SetActiveDelegate(nullptr); }

  ScopedActivePooledTaskRunnerDelegate(const ScopedActivePooledTaskRunnerDelegate&) = delete;
  ScopedActivePooledTaskRunnerDelegate& operator=(const ScopedActivePooledTaskRunnerDelegate&) =
      delete;
};

}  // namespace base::test

#endif  // BASE_TASK_THREAD_POOL_POOLED_TASK_RUNNER_TEST_DELEGATE_H_
