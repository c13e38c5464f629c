/*
 * Wraps one `ThreadGroupImpl` with its own tracker, tracker-reference counter, service thread and
 * a delegate that routes every source back to that group. A post pushes the task onto a sequence.
 * Only when that push says the sequence needs queueing is the sequence admitted by the tracker and
 * pushed to the group. Teardown runs shutdown and join if the test skipped them, then destroys the
 * group before the reference counter.
 */
#include "base/task/thread_pool/thread_pool_test_harness.h"

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/task/pending_task.h"
#include "base/task/thread_pool/thread_group_impl.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/task/thread_pool/work_source.h"
#include "base/threading/thread.h"

namespace base {

// Every source runs in the one group.
class TestThreadPool::Delegate : public ThreadGroupDelegate {
 public:
  // Ignores the traits. `group` is set in the constructor right after the group is built.
  ThreadGroupImpl* GetThreadGroupForTraits(const TaskOptions& /*traits*/) override { return group; }

  ThreadGroupImpl* group = nullptr;
};

TestThreadPool::TestThreadPool()
    : task_tracker_(std::make_unique<TaskTracker>()),
      tracker_refs_(std::make_unique<TrackedRefCounter<TaskTracker>>(task_tracker_.get())),
      service_thread_(std::make_unique<Thread>("ThreadPoolServiceThread")),
      delegate_(std::make_unique<Delegate>()),
      group_(std::make_unique<ThreadGroupImpl>(task_tracker_.get(), tracker_refs_.get(),
                                               delegate_.get())) {
  // The group is built with the delegate, so the delegate learns the group only afterwards. This
  // still happens before any `Start`, so every routing sees the group.
  delegate_->group = group_.get();
}

TestThreadPool::~TestThreadPool() {
  // A joined pool has no worker left to finish blocking work: waiting for
  // shutdown could last forever.
  if (started_ && !joined_) {
    Shutdown();
    JoinForTesting();
  }
  group_.reset();
  // The group is gone, and with it every worker: nothing holds the tracker.
  tracker_refs_.reset();
}

void TestThreadPool::Start(size_t max_tasks, const TestThreadPoolOptions& options) {
  CHECK(!started_);
  started_ = true;
  // The service thread must run before the group starts, because the group takes its task runner
  // for the periodic check.
  CHECK(service_thread_->Start());
  ThreadGroupParams params;
  params.max_tasks = max_tasks;
  // 0 in the options means the same as `max_tasks`. `Start(4)` with default options gives a
  // best-effort budget of 4, while `max_best_effort_tasks = 1` gives 1.
  params.max_best_effort_tasks =
      options.max_best_effort_tasks != 0 ? options.max_best_effort_tasks : max_tasks;
  params.suggested_reclaim_time = options.suggested_reclaim_time;
  params.no_worker_reclaim = options.no_worker_reclaim;
  params.worker_environment =
      options.use_com_mta ? WorkerEnvironment::kComMta : WorkerEnvironment::kNone;
  params.thread_type = options.worker_thread_type;
  params.label = options.label;
  params.may_block_threshold = options.may_block_threshold;
  params.blocked_workers_poll_period = options.blocked_workers_poll_period;
  params.service_task_runner = service_thread_->task_runner();
  group_->Start(params);
}

bool TestThreadPool::PostTask(const TaskOptions& traits, OnceClosure task) {
  return PostTask(FROM_HERE, traits, std::move(task));
}

bool TestThreadPool::PostTask(const CodeLocation& from_here, const TaskOptions& traits,
                              OnceClosure task) {
  // Each plain post gets a fresh parallel sequence that holds only its task.
  RefPtr<Sequence> sequence = MakeRefCounted<Sequence>(traits, nullptr, WorkSourceMode::kParallel);
  return PostTaskToSequence(from_here, sequence, std::move(task));
}

RefPtr<Sequence> TestThreadPool::CreateSequence(const TaskOptions& traits) {
  return MakeRefCounted<Sequence>(traits, nullptr, WorkSourceMode::kSequenced);
}

bool TestThreadPool::PostTaskToSequence(const RefPtr<Sequence>& sequence, OnceClosure task) {
  return PostTaskToSequence(FROM_HERE, sequence, std::move(task));
}

bool TestThreadPool::PostTaskToSequence(const CodeLocation& from_here,
                                        const RefPtr<Sequence>& sequence, OnceClosure task) {
  WorkSource::Transaction transaction(sequence.get());
  const bool needs_queueing = sequence->PushImmediateTask(
      PendingTask(from_here, std::move(task), MonotonicTime::Now()), &transaction);
  // When the sequence needs no queueing, the task stays in it. Admission and the push to the group
  // happen only for a push that does need queueing.
  if (!needs_queueing) return true;
  AdmittedSource admitted = task_tracker_->AdmitSource(sequence);
  if (!admitted) {
    // Refused: the task dies here, outside the sequence's lock.
    PendingTask cleared = sequence->Clear(&transaction);
    transaction.Close();
    return false;
  }
  sequence->BeforeRequeue(MonotonicTime::Now(), &transaction);
  group_->PushSourceAndWakeUpWorkers(std::move(transaction), std::move(admitted));
  return true;
}

void TestThreadPool::FlushForTesting() { task_tracker_->Flush(); }

void TestThreadPool::Shutdown() {
  // A repeat call returns at once. Shutdown starts here only if the test has not already started
  // it, as the shutdown-type test does.
  if (shutdown_) return;
  shutdown_ = true;
  if (!task_tracker_->ShutdownBegun()) task_tracker_->StartShutdown();
  task_tracker_->WaitForShutdown();
}

void TestThreadPool::JoinForTesting() {
  if (joined_) return;
  joined_ = true;
  group_->JoinForTesting();
  // Pending periodic checks hold the group; they die with the thread.
  service_thread_->Stop();
}

size_t TestThreadPool::NumberOfWorkersForTesting() { return group_->NumberOfWorkersForTesting(); }

}  // namespace base
