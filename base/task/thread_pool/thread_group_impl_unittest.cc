/*
 * Tests the worker group through the `TestThreadPool` harness, which starts one group, posts tasks
 * as one-task or sequenced sources, flushes the tracker and joins. Each test starts a pool with a
 * task budget and options, posts work, then waits on a flush or on events before it checks
 * counters, worker counts or the budget read from inside a task. Two kinds of test push sources by
 * hand: a sequence routed between two groups, and `SharedSource`, a parallel source whose picks
 * reserve a count or are refused. Atomics and waitable events carry results from the workers back
 * to the test thread.
 */
#include "base/task/thread_pool/thread_group_impl.h"

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/pool_instance.h"
#include "base/task/thread_pool/thread_pool_test_harness.h"
#include "base/test/wait_while_progressing.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread.h"
#include "base/threading/thread_name_registry.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Skip-on-shutdown traits at two priorities. Best-effort tasks also count against the separate
// best-effort budget.
const TaskOptions kVisible(TaskPriority::kVisible, ShutdownBehavior::kSkipWhenShuttingDown);
const TaskOptions kBestEffort(TaskPriority::kBestEffort, ShutdownBehavior::kSkipWhenShuttingDown);
// Visible-priority traits whose tasks keep shutdown waiting, so such a task still runs after
// shutdown has started.
const TaskOptions kBlockShutdown(TaskPriority::kVisible, ShutdownBehavior::kBlockShutdown);

// Options under which no periodic check ever raises the budget.
TestThreadPoolOptions NoMayBlockRaise() {
  TestThreadPoolOptions options;
  // With a threshold of the maximum duration, no worker inside a may-block scope is ever blocked
  // long enough. Budget changes in these tests then come only from will-block scopes.
  options.may_block_threshold = Duration::Max();
  return options;
}

// Returns a task that bumps `counter`. Tests compare the total with the number of posts to count
// runs.
OnceClosure Increment(std::atomic<int>* counter) {
  return BindOnce([](std::atomic<int>* counter) { ++*counter; }, counter);
}

// A budget of 0 leaves the group unstarted. Posting still succeeds and queues the task, but a
// top-up creates nobody and neither task runs.
TEST(ThreadGroupImplTest, ZeroBudgetCreatesNoWorker) {
  TestThreadPool pool;
  pool.Start(0);
  std::atomic<int> runs{0};
  EXPECT_TRUE(pool.PostTask(kVisible, Increment(&runs)));
  EXPECT_TRUE(pool.PostTask(kVisible, Increment(&runs)));
  EXPECT_EQ(pool.group().TopUpWorkersForTesting(), 0u);
  EXPECT_EQ(pool.NumberOfWorkersForTesting(), 0u);
  EXPECT_EQ(runs.load(), 0);
}

// Each case pairs a number of queued sources with the workers one top-up should create. The cap of
// two wake-ups per top-up turns 3 and 6 sources into 2 workers, while 1 and 2 sources create
// exactly 1 and 2.
TEST(ThreadGroupImplTest, OneTopUpCreatesAtMostTwoWorkers) {
  struct Case {
    int sources;
    size_t created;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{6, 2}}) {
    TestThreadPool pool;
    std::atomic<int> runs{0};
    // Queued under a budget of 0: nobody is woken for them yet.
    pool.Start(0);
    for (int i = 0; i < c.sources; ++i) pool.PostTask(kVisible, Increment(&runs));
    EXPECT_EQ(pool.NumberOfWorkersForTesting(), 0u);
    // Raising the budget wakes nobody by itself. The test's own top-up on the next line is the
    // first one that sees the queued sources.
    pool.group().SetMaxTasksForTesting(8);
    EXPECT_EQ(pool.group().TopUpWorkersForTesting(), c.created) << c.sources << " sources";
    // The woken workers top up in turn until every source ran.
    pool.FlushForTesting();
    EXPECT_EQ(runs.load(), c.sources);
  }
}

// The five sources are queued before `Start`, under the default budget of 0. `Start(2)` must
// therefore wake or create workers for them itself.
TEST(ThreadGroupImplTest, SourcesPushedBeforeStartRunOnceStarted) {
  TestThreadPool pool;
  std::atomic<int> runs{0};
  for (int i = 0; i < 5; ++i) pool.PostTask(kVisible, Increment(&runs));
  pool.Start(2);
  // No later post comes to wake anybody.
  pool.FlushForTesting();
  EXPECT_EQ(runs.load(), 5);
}

// Every third task is best-effort and the rest are visible. Each of the 300 tasks bumps its own
// counter, so a lost or doubled run shows at its index. The worker count must also stay within the
// budget of 4.
TEST(ThreadGroupImplTest, EveryTaskRunsExactlyOnce) {
  TestThreadPool pool;
  pool.Start(4);
  constexpr int kTasks = 300;
  // The vector is sized once and never resized, because atomics cannot be moved.
  std::vector<std::atomic<int>> runs(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    const TaskOptions& traits = i % 3 == 0 ? kBestEffort : kVisible;
    ASSERT_TRUE(pool.PostTask(traits, Increment(&runs[i])));
  }
  pool.FlushForTesting();
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_LE(pool.NumberOfWorkersForTesting(), 4u);
}

// All 100 tasks go to one sequenced source in a 4-worker group. `order` must come out sorted, and
// no two tasks may ever run at once.
TEST(ThreadGroupImplTest, SequenceRunsItsTasksInOrderOneAtATime) {
  TestThreadPool pool;
  pool.Start(4);
  RefPtr<Sequence> sequence = pool.CreateSequence(kVisible);
  struct State {
    Lock lock;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
  } state;
  constexpr int kTasks = 100;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.PostTaskToSequence(sequence, BindOnce(
                                                      [](State* state, int i) {
                                                        // `running` is 1 only while this task is alone. Any
                                                        // other value means two tasks of the sequence
                                                        // overlapped.
                                                        if (++state->running != 1) {
                                                          state->overlapped = true;
                                                        }
                                                        {
                                                          // The lock guards `order` even if tasks overlap, so
                                                          // an overlap shows up in the flags rather than as a
                                                          // race on the vector.
                                                          LockScope lock(state->lock);
                                                          state->order.push_back(i);
                                                        }
                                                        --state->running;
                                                      },
                                                      &state, i)));
  }
  pool.FlushForTesting();
  ASSERT_EQ(state.order.size(), static_cast<size_t>(kTasks));
  EXPECT_TRUE(std::is_sorted(state.order.begin(), state.order.end()));
  EXPECT_FALSE(state.overlapped.load());
}

// The group has a budget of 4 but a best-effort budget of 1, so the peak of best-effort tasks
// running at once must be exactly 1. May-block raises are turned off, so the budget cannot grow
// during the test.
TEST(ThreadGroupImplTest, BestEffortTasksStayWithinTheirBudget) {
  TestThreadPool pool;
  TestThreadPoolOptions options = NoMayBlockRaise();
  options.max_best_effort_tasks = 1;
  pool.Start(4, options);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 20; ++i) {
    pool.PostTask(kBestEffort, BindOnce(
                                   [](std::atomic<int>* running, std::atomic<int>* most) {
                                     const int now = ++*running;
                                     int seen = most->load();
                                     // Lock-free maximum: a failed `compare_exchange_weak` reloads
                                     // `seen`, and the loop stops once `most` is at least `now`.
                                     while (now > seen && !most->compare_exchange_weak(seen, now)) {
                                     }
                                     // The sleep lengthens each run, so a second best-effort task
                                     // running at the same time would overlap it and raise the
                                     // peak.
                                     PlatformThread::Sleep(Duration::FromMilliseconds(1));
                                     --*running;
                                   },
                                   &running, &most));
  }
  pool.FlushForTesting();
  EXPECT_EQ(most.load(), 1);
}

// Runs in a worker with a budget of 1: opens a blocking scope of `kind`,
// then waits for a second task that can only run if the budget rose.
struct BlockingProbe {
  explicit BlockingProbe(TestThreadPool* pool) : pool(pool) {}

  // Reads the budget right after opening the scope, signals the test, then waits for `second_ran`.
  // With a budget of 1, the second task needs another worker slot, so it can only run if the
  // budget rose while this worker blocks.
  void Run(BlockingKind kind) {
    ScopedBlockingCallWithBaseSyncPrimitives blocking(FROM_HERE, kind);
    scope_opened_at = MonotonicTime::Now();
    budget_in_scope = pool->group().MaxTasksForTesting();
    in_scope.Signal();
    second_ran_in_time = test::WaitForObjectWhileTestRuns(second_ran.handle());
  }

  TestThreadPool* const pool;
  WaitableEvent in_scope;
  WaitableEvent second_ran;
  MonotonicTime scope_opened_at;
  MonotonicTime second_ran_at;
  size_t budget_in_scope = 0;
  bool second_ran_in_time = false;
};

// A will-block scope raises the budget from 1 to 2 at once, as read inside the scope. Once the
// scope closes and the flush returns, the budget is back to 1.
TEST(ThreadGroupImplTest, WillBlockScopeRaisesTheBudgetAtOnceAndLowersItAfter) {
  TestThreadPool pool;
  pool.Start(1, NoMayBlockRaise());
  BlockingProbe probe(&pool);
  pool.PostTask(kVisible,
                BindOnce([](BlockingProbe* p) { p->Run(BlockingKind::kWillBlock); }, &probe));
  probe.in_scope.Wait();
  EXPECT_EQ(probe.budget_in_scope, 2u);
  pool.PostTask(kVisible, BindOnce([](BlockingProbe* p) { p->second_ran.Signal(); }, &probe));
  pool.FlushForTesting();
  EXPECT_TRUE(probe.second_ran_in_time);
  EXPECT_EQ(pool.group().MaxTasksForTesting(), 1u);
}

// The threshold is 150 ms and the poll period 20 ms. The second task can only start after a
// periodic check finds the worker blocked for the threshold, so its start time minus the scope's
// opening must be at least 150 ms.
TEST(ThreadGroupImplTest, MayBlockScopeRaisesTheBudgetOnlyAfterTheThreshold) {
  TestThreadPool pool;
  TestThreadPoolOptions options;
  options.may_block_threshold = Duration::FromMilliseconds(150);
  options.blocked_workers_poll_period = Duration::FromMilliseconds(20);
  pool.Start(1, options);
  BlockingProbe probe(&pool);
  pool.PostTask(kVisible,
                BindOnce([](BlockingProbe* p) { p->Run(BlockingKind::kMayBlock); }, &probe));
  probe.in_scope.Wait();
  pool.PostTask(kVisible, BindOnce(
                              [](BlockingProbe* p) {
                                p->second_ran_at = MonotonicTime::Now();
                                p->second_ran.Signal();
                              },
                              &probe));
  pool.FlushForTesting();
  ASSERT_TRUE(probe.second_ran_in_time);
  // Only the periodic check raises the budget, once the worker has been
  // blocked for the threshold.
  EXPECT_GE(probe.second_ran_at - probe.scope_opened_at, options.may_block_threshold);
  EXPECT_EQ(pool.group().MaxTasksForTesting(), 1u);
}

// Traced budgets: the may-block outer scope leaves 1, because the threshold is infinite; the
// nested will-block scope raises it to 2; a second will-block scope opened after the first closed
// still reads 2. After the task ends, the budget is 1 again.
TEST(ThreadGroupImplTest, MayBlockScopeUpgradedToWillBlockRaisesTheBudgetOnce) {
  TestThreadPool pool;
  pool.Start(1, NoMayBlockRaise());
  struct Probe {
    TestThreadPool* pool;
    size_t budget_outer = 0;
    size_t budget_inner = 0;
    size_t budget_second_inner = 0;
  } probe{&pool};
  pool.PostTask(
      kVisible,
      BindOnce(
          [](Probe* p) {
            ScopedBlockingCallWithBaseSyncPrimitives outer(FROM_HERE, BlockingKind::kMayBlock);
            p->budget_outer = p->pool->group().MaxTasksForTesting();
            {
              ScopedBlockingCallWithBaseSyncPrimitives inner(FROM_HERE, BlockingKind::kWillBlock);
              p->budget_inner = p->pool->group().MaxTasksForTesting();
            }
            // `outer` is still open here, and the expected 2 shows that this worker is counted
            // only once in the raise.
            ScopedBlockingCallWithBaseSyncPrimitives again(FROM_HERE, BlockingKind::kWillBlock);
            p->budget_second_inner = p->pool->group().MaxTasksForTesting();
          },
          &probe));
  pool.FlushForTesting();
  EXPECT_EQ(probe.budget_outer, 1u);
  EXPECT_EQ(probe.budget_inner, 2u);
  EXPECT_EQ(probe.budget_second_inner, 2u);
  EXPECT_EQ(pool.group().MaxTasksForTesting(), 1u);
}

// The label must appear in the worker's thread name as "ThreadPoolForegroundWorker". The worker
// must report this pool's group, and the test thread, which is not a worker, must report null.
TEST(ThreadGroupImplTest, WorkersCarryTheGroupLabelInTheirName) {
  TestThreadPool pool;
  TestThreadPoolOptions options;
  options.label = "Foreground";
  pool.Start(2, options);
  std::string name;
  ThreadGroupImpl* group = nullptr;
  pool.PostTask(kVisible, BindOnce(
                              [](std::string* name, ThreadGroupImpl** group) {
                                *name = ThreadNameRegistry::CurrentThreadName();
                                *group = ThreadGroupImpl::CurrentThreadGroup();
                              },
                              &name, &group));
  pool.FlushForTesting();
  EXPECT_EQ(name, "ThreadPoolForegroundWorker");
  EXPECT_EQ(group, &pool.group());
  EXPECT_EQ(ThreadGroupImpl::CurrentThreadGroup(), nullptr);
}

// Makes `count` tasks run on `count` different workers at once.
void RunOnDistinctWorkers(TestThreadPool& pool, int count) {
  struct Barrier {
    std::atomic<int> arrived{0};
    WaitableEvent all_arrived;
    int count;
  } barrier;
  barrier.count = count;
  for (int i = 0; i < count; ++i) {
    pool.PostTask(kVisible, BindOnce(
                                [](Barrier* b) {
                                  // The last task to arrive signals; the others block until then.
                                  if (++b->arrived == b->count) b->all_arrived.Signal();
                                  EXPECT_TRUE(test::WaitForObjectWhileTestRuns(b->all_arrived.handle()));
                                },
                                &barrier));
  }
  pool.FlushForTesting();
}

// Waits until every worker is idle; returns how many there are.
size_t WaitUntilAllIdle(TestThreadPool& pool) {
  size_t workers;
  do {
    workers = pool.NumberOfWorkersForTesting();
    pool.group().WaitForIdleWorkersForTesting(workers);
  } while (workers != pool.NumberOfWorkersForTesting());
  return workers;
}

// With a reclaim time of 100 ms, all idle workers but one exit. The one left, the top of the idle
// stack, survives 400 ms and still runs a posted task.
TEST(ThreadGroupImplTest, IdleWorkersBelowTheTopAreReclaimedAndTheTopStays) {
  TestThreadPool pool;
  TestThreadPoolOptions options = NoMayBlockRaise();
  options.suggested_reclaim_time = Duration::FromMilliseconds(100);
  pool.Start(4, options);
  RunOnDistinctWorkers(pool, 3);
  const size_t workers = WaitUntilAllIdle(pool);
  ASSERT_GE(workers, 3u);

  // Waits for `workers - 1` exits since start, which leaves exactly one worker.
  pool.group().WaitForExitedWorkersForTesting(workers - 1);
  EXPECT_EQ(pool.NumberOfWorkersForTesting(), 1u);
  // The top outlives several reclaim times.
  PlatformThread::Sleep(Duration::FromMilliseconds(400));
  EXPECT_EQ(pool.NumberOfWorkersForTesting(), 1u);

  // The survivor still runs work.
  std::atomic<int> runs{0};
  pool.PostTask(kVisible, Increment(&runs));
  pool.FlushForTesting();
  EXPECT_EQ(runs.load(), 1);
}

// Reclaim is off and the reclaim time is 50 ms. Sleeping 300 ms, six reclaim times, must leave the
// worker count unchanged.
TEST(ThreadGroupImplTest, NoReclaimKeepsIdleWorkers) {
  TestThreadPool pool;
  TestThreadPoolOptions options = NoMayBlockRaise();
  options.suggested_reclaim_time = Duration::FromMilliseconds(50);
  options.no_worker_reclaim = true;
  pool.Start(4, options);
  RunOnDistinctWorkers(pool, 3);
  const size_t workers = WaitUntilAllIdle(pool);
  PlatformThread::Sleep(Duration::FromMilliseconds(300));
  EXPECT_EQ(pool.NumberOfWorkersForTesting(), workers);
}

// A worker of idle-background type runs its first task at that type. A block-shutdown task it runs
// after shutdown began must run at normal type.
TEST(ThreadGroupImplTest, WorkerSwitchesToNormalOnceShutdownBegan) {
  TestThreadPool pool;
  TestThreadPoolOptions options = NoMayBlockRaise();
  options.worker_thread_type = ThreadType::kIdleBackground;
  pool.Start(1, options);
  struct Probe {
    WaitableEvent started;
    WaitableEvent release;
    // Both fields start at a type that neither expectation uses, so a field that was never written
    // fails its check.
    ThreadType before = ThreadType::kTimeCritical;
    ThreadType after = ThreadType::kTimeCritical;
  } probe;
  pool.PostTask(kBlockShutdown, BindOnce(
                                    [](Probe* p) {
                                      p->before = PlatformThread::GetCurrentThreadType();
                                      p->started.Signal();
                                      p->release.Wait();
                                    },
                                    &probe));
  probe.started.Wait();
  // Waits behind the first task: the budget is 1.
  pool.PostTask(
      kBlockShutdown,
      BindOnce([](Probe* p) { p->after = PlatformThread::GetCurrentThreadType(); }, &probe));
  // Shutdown starts while the first task still holds the only task slot, so the second task runs
  // after shutdown began.
  pool.task_tracker().StartShutdown();
  probe.release.Signal();
  // Returns after the block-shutdown work is done, which includes the second task.
  pool.Shutdown();
  EXPECT_EQ(probe.before, ThreadType::kIdleBackground);
  EXPECT_EQ(probe.after, ThreadType::kNormal);
}

// After shutdown, both a one-task post and a sequenced post return false, and nothing runs. The
// join then ends the workers.
TEST(ThreadGroupImplTest, PostsAfterShutdownAreRefused) {
  TestThreadPool pool;
  pool.Start(2);
  pool.Shutdown();
  std::atomic<int> runs{0};
  EXPECT_FALSE(pool.PostTask(kVisible, Increment(&runs)));
  RefPtr<Sequence> sequence = pool.CreateSequence(kVisible);
  EXPECT_FALSE(pool.PostTaskToSequence(sequence, Increment(&runs)));
  pool.JoinForTesting();
  EXPECT_EQ(runs.load(), 0);
}

// After the join, every worker exits. A later post neither wakes nor creates anyone: a top-up
// returns 0 and the worker count does not change.
TEST(ThreadGroupImplTest, JoinedWorkersAreAllGone) {
  TestThreadPool pool;
  pool.Start(4);
  RunOnDistinctWorkers(pool, 3);
  pool.JoinForTesting();
  const size_t workers = pool.NumberOfWorkersForTesting();
  pool.group().WaitForExitedWorkersForTesting(workers);
  // A joined group wakes and creates nobody.
  std::atomic<int> runs{0};
  pool.PostTask(kVisible, Increment(&runs));
  EXPECT_EQ(pool.group().TopUpWorkersForTesting(), 0u);
  EXPECT_EQ(pool.NumberOfWorkersForTesting(), workers);
}

// Sends every source to `destination`.
class RoutingDelegate : public ThreadGroupDelegate {
 public:
  // The value is read atomically because a worker asks for it while the first task in the routing
  // test rewrites it.
  ThreadGroupImpl* GetThreadGroupForTraits(const TaskOptions&) override {
    return destination.load();
  }
  std::atomic<ThreadGroupImpl*> destination{nullptr};
};

// Two groups share one tracker and one delegate. The sequence's first task runs in `first` and
// points the delegate at `second`. When the sequence is requeued after that task, the second task
// must run in `second`.
TEST(ThreadGroupImplTest, SourceThatRanMovesToTheGroupItsTraitsNowBelongTo) {
  TaskTracker tracker;
  TrackedRefCounter<TaskTracker> tracker_refs(&tracker);
  Thread service("Service");
  ASSERT_TRUE(service.Start());
  RoutingDelegate delegate;
  ThreadGroupImpl first(&tracker, &tracker_refs, &delegate);
  ThreadGroupImpl second(&tracker, &tracker_refs, &delegate);
  delegate.destination = &first;
  ThreadGroupParams params;
  params.max_tasks = 2;
  params.max_best_effort_tasks = 2;
  params.service_task_runner = service.task_runner();
  first.Start(params);
  second.Start(params);

  struct Log {
    RoutingDelegate* delegate;
    ThreadGroupImpl* second;
    ThreadGroupImpl* ran_in[2] = {nullptr, nullptr};
  } log{&delegate, &second};
  // Sequenced, so the second task runs only after the first, and the redirect is already in place
  // when the sequence is sent back to a queue.
  auto sequence = MakeRefCounted<Sequence>(kVisible, nullptr, WorkSourceMode::kSequenced);
  sequence->PushImmediateTask(PendingTask(FROM_HERE,
                                          BindOnce(
                                              [](Log* log) {
                                                log->ran_in[0] =
                                                    ThreadGroupImpl::CurrentThreadGroup();
                                                log->delegate->destination = log->second;
                                              },
                                              &log),
                                          MonotonicTime::Now()),
                              nullptr);
  sequence->PushImmediateTask(
      PendingTask(
          FROM_HERE,
          BindOnce([](Log* log) { log->ran_in[1] = ThreadGroupImpl::CurrentThreadGroup(); }, &log),
          MonotonicTime::Now()),
      nullptr);
  // The tracker must admit the sequence before it is pushed. The transaction holds the sequence's
  // lock until the push releases it.
  AdmittedSource admitted = tracker.AdmitSource(sequence);
  ASSERT_TRUE(admitted);
  WorkSource::Transaction transaction(sequence.get());
  // Called before the push, as the harness does on its own post path.
  sequence->BeforeRequeue(MonotonicTime::Now(), &transaction);
  first.PushSourceAndWakeUpWorkers(std::move(transaction), std::move(admitted));
  tracker.Flush();

  EXPECT_EQ(log.ran_in[0], &first);
  EXPECT_EQ(log.ran_in[1], &second);
  // Both groups are joined before they are destroyed, and the service thread stops last.
  first.JoinForTesting();
  second.JoinForTesting();
  service.Stop();
}

// With the COM option, calling `CoInitializeEx` for a multithreaded apartment inside a task must
// return S_FALSE, meaning the thread is already in that apartment.
TEST(ThreadGroupImplTest, ComEnvironmentPutsWorkersInTheMultithreadedApartment) {
  TestThreadPool pool;
  TestThreadPoolOptions options;
  options.use_com_mta = true;
  pool.Start(1, options);
  HRESULT result = E_FAIL;
  pool.PostTask(kVisible, BindOnce(
                              [](HRESULT* result) {
                                // Joining the apartment the thread is in
                                // already says so; balance it.
                                *result = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                                if (SUCCEEDED(*result)) ::CoUninitialize();
                              },
                              &result));
  pool.FlushForTesting();
  EXPECT_EQ(result, S_FALSE);
}

// A source that several workers may run at once: each pick reserves one of
// its tasks; the pick of the last one saturates it. With `refuse` set, every
// pick is refused.
class SharedSource : public WorkSource {
 public:
  // `tasks` is how many picks can be reserved. `FreeConcurrency` reports the picks still
  // unreserved.
  SharedSource(int tasks, std::atomic<int>* runs, bool refuse)
      : WorkSource(kVisible, nullptr, WorkSourceMode::kParallel),
        unreserved_(tasks),
        runs_(runs),
        refuse_(refuse) {}

  RunEnvironment GetRunEnvironment() override { return {}; }
  size_t FreeConcurrency() const override { return static_cast<size_t>(unreserved_.load()); }
  TaskSourceSortKey SortKeyOf() const override {
    return TaskSourceSortKey(priority(), 0, MonotonicTime());
  }
  MonotonicTime DelayedOrderKey() const override { return MonotonicTime(); }
  // With 25 tasks, picks 1 to 24 return not saturated, so the source stays queued, and the 25th
  // returns saturated. A refusing source returns disallowed on every pick and never reserves.
  RunStatus BeforeRunTask() override {
    if (refuse_) return RunStatus::kDisallowed;
    return --unreserved_ == 0 ? RunStatus::kAllowedSaturated : RunStatus::kAllowedNotSaturated;
  }
  PendingTask TakeTask(Transaction*) override {
    // Each task taken only bumps the shared `runs` counter.
    return PendingTask(FROM_HERE, BindOnce([](std::atomic<int>* runs) { ++*runs; }, runs_));
  }
  bool DidProcessTask(Transaction*) override { return false; }
  bool BeforeRequeue(MonotonicTime, Transaction*) override { return false; }
  PendingTask Clear(Transaction*) override { return PendingTask(); }
  void BecameReady() override {}

 private:
  // Private, so only releasing the last reference destroys it.
  ~SharedSource() override = default;

  std::atomic<int> unreserved_;
  std::atomic<int>* const runs_;
  const bool refuse_;
};

// Admits `source` with the tracker, asserting success, and pushes it to the group with a fresh
// transaction on its lock.
void PushSource(TestThreadPool& pool, RefPtr<WorkSource> source) {
  AdmittedSource admitted = pool.task_tracker().AdmitSource(source);
  ASSERT_TRUE(admitted);
  pool.group().PushSourceAndWakeUpWorkers(WorkSource::Transaction(source.get()),
                                          std::move(admitted));
}

// 25 reservations under a budget of 4: the source must stay queued across picks so that all 25
// tasks run.
TEST(ThreadGroupImplTest, SourceThatAllowsMoreWorkersStaysQueuedUntilSaturated) {
  TestThreadPool pool;
  pool.Start(4);
  std::atomic<int> runs{0};
  PushSource(pool, MakeRefCounted<SharedSource>(25, &runs, /*refuse=*/false));
  // Returns once every registration of the source was released.
  pool.FlushForTesting();
  EXPECT_EQ(runs.load(), 25);
}

// A source that refuses every pick runs nothing, yet the flush still returns and the group runs a
// later ordinary task.
TEST(ThreadGroupImplTest, RefusedSourceLeavesTheQueueUnrun) {
  TestThreadPool pool;
  pool.Start(2);
  std::atomic<int> refused_runs{0};
  PushSource(pool, MakeRefCounted<SharedSource>(3, &refused_runs, /*refuse=*/true));
  pool.FlushForTesting();
  EXPECT_EQ(refused_runs.load(), 0);
  // The group still serves other sources.
  std::atomic<int> runs{0};
  pool.PostTask(kVisible, Increment(&runs));
  pool.FlushForTesting();
  EXPECT_EQ(runs.load(), 1);
}

// This test binary has no global pool instance, and the background pool reports as enabled.
TEST(PoolInstanceTest, NoPoolInstanceAndBackgroundPoolIsEnabled) {
  EXPECT_EQ(PoolInstance::Get(), nullptr);
  EXPECT_TRUE(IsBackgroundThreadPoolEnabled());
}

}  // namespace
}  // namespace base
