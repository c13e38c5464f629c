// A minimal thread pool for tests and benchmarks: one task tracker, one
// `ThreadGroupImpl` and a service thread for the group's periodic check.
//
// The library itself never builds a pool; this harness is the embedder side
// that chooses the group for a source and pushes sources into it.
//
//   TestThreadPool pool;
//   pool.Start(4);
//   pool.PostTask(TaskOptions(TaskPriority::kVisible, ShutdownBehavior::kBlockShutdown),
//                 BindOnce(&Work));
//   pool.FlushForTesting();
//   pool.Shutdown();
//   pool.JoinForTesting();

#ifndef BASE_TASK_THREAD_POOL_THREAD_POOL_TEST_HARNESS_H_
#define BASE_TASK_THREAD_POOL_THREAD_POOL_TEST_HARNESS_H_

#include <cstddef>
#include <memory>
#include <string>

#include "base/functional/callback.h"
#include "base/location/code_location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

class Thread;
class ThreadGroupImpl;

// The group's starting values other than its task budget.
struct TestThreadPoolOptions {
  // 0: the same as the task budget.
  size_t max_best_effort_tasks = 0;
  Duration suggested_reclaim_time = Duration::FromSeconds(30);
  // Idle workers are then kept until awake workers exceed the budget.
  bool no_worker_reclaim = false;
  // Workers initialise a multithreaded COM apartment.
  bool use_com_mta = false;
  ThreadType worker_thread_type = ThreadType::kNormal;
  // Workers are named "ThreadPool<label>Worker".
  std::string label = "Test";
  // How long a may-block scope must last before the budget rises for it.
  Duration may_block_threshold = Duration::FromSeconds(1);
  // Delay of the periodic check for blocked workers.
  Duration blocked_workers_poll_period = Duration::FromMilliseconds(1200);
};

class TestThreadPool {
 public:
  TestThreadPool();
  TestThreadPool(const TestThreadPool&) = delete;
  TestThreadPool& operator=(const TestThreadPool&) = delete;
  // Shuts down and joins a started pool unless it was joined already.
  ~TestThreadPool();

  // Starts the service thread and the group with a budget of `max_tasks`
  // concurrently running tasks. Call once. With 0 the group stays
  // unstarted and runs nothing (post no `kBlockShutdown` task then: shutdown
  // would wait for it). Tasks posted before `Start` wait for the next post.
  void Start(size_t max_tasks, const TestThreadPoolOptions& options = TestThreadPoolOptions());

  // Posts `task` alone in a fresh parallel `Sequence` with `traits`. False
  // (and the task destroyed) when the tracker refuses it because shutdown
  // has begun.
  bool PostTask(const TaskOptions& traits, OnceClosure task);
  bool PostTask(const CodeLocation& from_here, const TaskOptions& traits, OnceClosure task);

  // A sequence whose tasks run one at a time, in posting order.
  RefPtr<Sequence> CreateSequence(const TaskOptions& traits);
  // Appends `task` to `sequence`, queueing the sequence when it was idle.
  // Same refusal rule as `PostTask`.
  bool PostTaskToSequence(const RefPtr<Sequence>& sequence, OnceClosure task);
  bool PostTaskToSequence(const CodeLocation& from_here, const RefPtr<Sequence>& sequence,
                          OnceClosure task);

  // Blocks until every posted task has run (no admitted source is left).
  void FlushForTesting();
  // Begins shutdown and waits for the work that blocks it. Idempotent.
  void Shutdown();
  // Joins every worker and the service thread; after `Shutdown`, or in a
  // test that wants the threads gone regardless. Idempotent.
  void JoinForTesting();

  TaskTracker& task_tracker() { return *task_tracker_; }
  ThreadGroupImpl& group() { return *group_; }
  // How many workers the group has now.
  size_t NumberOfWorkersForTesting();

 private:
  class Delegate;

  std::unique_ptr<TaskTracker> task_tracker_;
  // Every worker holds the tracker through it.
  std::unique_ptr<TrackedRefCounter<TaskTracker>> tracker_refs_;
  std::unique_ptr<Thread> service_thread_;
  std::unique_ptr<Delegate> delegate_;
  std::unique_ptr<ThreadGroupImpl> group_;
  bool started_ = false;
  bool shutdown_ = false;
  bool joined_ = false;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_POOL_TEST_HARNESS_H_
