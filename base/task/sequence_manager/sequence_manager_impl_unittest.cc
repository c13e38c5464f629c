/*
 * Tests drive a `SequenceManagerImpl` through `SequenceManagerTestEnv`, whose test controller runs
 * tasks on demand and counts them, and whose fake clock moves only when a test sets or advances
 * it. Most tests post tasks that append a number to a log through `Record`, run the controller,
 * and compare the log and the header's inspection getters against the expected order and counts.
 * The run counts returned by `RunUntilIdle` and `RunNestedUntilIdle` cover only the tasks each
 * call ran itself. The last tests check `DelayedIncomingQueue` ordering and sweeping on their own,
 * and death tests check that misuse traps.
 */
#include "base/task/sequence_manager/sequence_manager_impl.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/debug/crash_keys.h"
#include "base/functional/bind.h"
#include "base/memory/weak_handle.h"
#include "base/task/sequence_manager/delayed_incoming_queue.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/task/sequence_manager/task_observers.h"
#include "base/test/exit_code.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

using test::DeathWatch;
using test::FakeTicksSource;
using test::Record;
using test::SequenceManagerTestEnv;

// Units for building delays and deadlines against the fake clock.
constexpr Duration kMs = Duration::FromMilliseconds(1);
constexpr Duration kUs = Duration::FromMicroseconds(1);

// Each test gets a fresh environment with its own manager, controller and clock.
class SequenceManagerImplTest : public testing::Test {
 protected:
  SequenceManagerTestEnv env_;
};

// Tasks spread over three queues must come out in posting order, not grouped by queue: task `i`
// goes to queue `order[i]` and logs `i`.
TEST_F(SequenceManagerImplTest, ImmediateTasksOfSeveralQueuesRunInPostingOrder) {
  RefPtr<TaskQueue> a = env_.MakeQueue(TaskQueueName::kTestTq);
  RefPtr<TaskQueue> b = env_.MakeQueue(TaskQueueName::kTest2Tq);
  RefPtr<TaskQueue> c = env_.MakeQueue(TaskQueueName::kOtherTq);
  std::vector<int> log;
  // The queues interleave (b, a, a, c, ...), so any per-queue grouping would break the expected
  // 0..7 log.
  const RefPtr<TaskQueue>* const order[] = {&b, &a, &a, &c, &b, &c, &a, &b};
  for (int i = 0; i < 8; ++i) (*order[i])->task_runner()->PostTask(FROM_HERE, Record(&log, i));
  EXPECT_EQ(env_.controller->RunUntilIdle(), 8);
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Tasks posted from inside a running task queue up behind work already waiting: task 0 posts 2 to
// `b` and 3 to `a` while 1 already waits on `b`, so the log reads 0, 1, 2, 3.
TEST_F(SequenceManagerImplTest, TasksPostedWhileRunningFollowInPostingOrder) {
  RefPtr<TaskQueue> a = env_.MakeQueue();
  RefPtr<TaskQueue> b = env_.MakeQueue(TaskQueueName::kTest2Tq);
  std::vector<int> log;
  a->task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](std::vector<int>* out, RefPtr<TaskQueue> b, RefPtr<TaskQueue> a) {
                       out->push_back(0);
                       b->task_runner()->PostTask(FROM_HERE, Record(out, 2));
                       a->task_runner()->PostTask(FROM_HERE, Record(out, 3));
                     },
                     &log, b, a));
  b->task_runner()->PostTask(FROM_HERE, Record(&log, 1));
  EXPECT_EQ(env_.controller->RunUntilIdle(), 4);
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3}));
}

// The counter starts at 2 and `fetch_add` returns the old value, so two calls give 2 then 3.
TEST_F(SequenceManagerImplTest, FirstSequenceNumberIsTwo) {
  EXPECT_EQ(env_.manager->NextSequenceNumber(), 2u);
  EXPECT_EQ(env_.manager->NextSequenceNumber(), 3u);
}

// Non-nestable tasks met inside a nested loop wait, and run in posting
// order before later tasks once the loop is back at depth 0.
TEST_F(SequenceManagerImplTest, NonNestableTasksDeferredWhileNestedRunInPostingOrder) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
  std::vector<int> log;
  test::TestThreadController* controller = env_.controller;
  SequenceManagerImpl* manager = env_.manager.get();
  runner->PostTask(FROM_HERE,
                   BindOnce(
                       [](std::vector<int>* out, SingleThreadTaskRunner* runner,
                          test::TestThreadController* controller, SequenceManagerImpl* manager) {
                         out->push_back(0);
                         runner->PostNonNestableDelayedTask(FROM_HERE, Record(out, 3), Duration());
                         runner->PostTask(FROM_HERE, Record(out, 1));
                         runner->PostNonNestableDelayedTask(FROM_HERE, Record(out, 4), Duration());
                         runner->PostTask(FROM_HERE, Record(out, 2));
                         // Only the nestable tasks 1 and 2 run in the nested loop; 3 and 4 are set
                         // aside.
                         EXPECT_EQ(controller->RunNestedUntilIdle(), 2);
                         // Once the nested loop has returned, the depth is back to 0 and the held
                         // tasks are already back in their queue, before the outer task posts 5.
                         EXPECT_EQ(manager->nesting_depth(), 0);
                         EXPECT_EQ(manager->held_task_count(), 0u);
                         runner->PostTask(FROM_HERE, Record(out, 5));
                       },
                       &log, runner.get(), controller, manager));
  // The top-level run counts the outer task plus 3, 4 and 5; the nested 1 and 2 were counted by
  // the nested call.
  EXPECT_EQ(env_.controller->RunUntilIdle(), 4);
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A held delayed task goes back to the front of the delayed work queue.
TEST_F(SequenceManagerImplTest, NonNestableDelayedTasksAreDeferredToo) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
  std::vector<int> log;
  test::TestThreadController* controller = env_.controller;
  SequenceManagerImpl* manager = env_.manager.get();
  FakeTicksSource* clock = &env_.clock;
  // Posted before task 3 with the same 5 ms delay, so both fall due at the same moment.
  runner->PostNonNestableDelayedTask(FROM_HERE, Record(&log, 2), 5 * kMs);
  runner->PostDelayedTask(FROM_HERE, Record(&log, 3), 5 * kMs);
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](std::vector<int>* out, test::TestThreadController* controller,
                                     SequenceManagerImpl* manager, FakeTicksSource* clock) {
                                    out->push_back(0);
                                    clock->Advance(5 * kMs);
                                    // The nestable one of the two due tasks runs
                                    // nested; the other waits.
                                    EXPECT_EQ(controller->RunNestedUntilIdle(), 1);
                                    EXPECT_EQ(manager->held_task_count(), 0u);
                                    out->push_back(1);
                                  },
                                  &log, controller, manager, clock));
  // The top-level run counts the outer task and the held task 2; task 3 ran nested.
  EXPECT_EQ(env_.controller->RunUntilIdle(), 2);
  EXPECT_EQ(log, (std::vector<int>{0, 3, 1, 2}));
  // The held task was put back and run from the delayed work queue, which it leaves empty.
  EXPECT_TRUE(queue->GetTaskQueueImplForTesting()->delayed_work_queue()->Empty());
}

// A held task whose queue was unregistered before the nested loop ended is
// destroyed, not put back into a queue without work queues.
TEST_F(SequenceManagerImplTest, HeldTaskOfUnregisteredQueueIsDestroyed) {
  RefPtr<TaskQueue> main = env_.MakeQueue();
  RefPtr<TaskQueue> doomed = env_.MakeQueue(TaskQueueName::kTest2Tq);
  // Shared state records whether the watched task ran and on which thread it was destroyed.
  auto watch = std::make_shared<DeathWatch::State>();
  std::vector<int> log;
  test::TestThreadController* controller = env_.controller;
  SequenceManagerImpl* manager = env_.manager.get();
  main->task_runner()->PostTask(
      FROM_HERE,
      BindOnce(
          [](std::vector<int>* out, test::TestThreadController* controller,
             SequenceManagerImpl* manager, RefPtr<TaskQueue> main, RefPtr<TaskQueue> doomed,
             std::shared_ptr<DeathWatch::State> watch) {
            // This retire task is posted after the doomed queue's task, so the nested loop meets
            // the non-nestable task first and holds it.
            main->task_runner()->PostTask(
                FROM_HERE,
                BindOnce([](RefPtr<TaskQueue> queue) { queue->RetireTaskQueue(); }, doomed));
            // The nested loop sets the non-nestable task aside, then runs the
            // task that closes its queue.
            EXPECT_EQ(controller->RunNestedUntilIdle(), 1);
            EXPECT_EQ(manager->held_task_count(), 0u);
            // The held task was destroyed on this thread when the nested loop ended, without
            // running.
            EXPECT_EQ(watch->destroyed_on.load(), PlatformThread::CurrentId());
            EXPECT_FALSE(watch->ran.load());
            out->push_back(1);
          },
          &log, controller, manager, main, doomed, watch));
  // Posted before the controller runs, so its sequence number is below that of the retire task
  // posted later from inside the outer task.
  doomed->task_runner()->PostNonNestableDelayedTask(FROM_HERE, DeathWatch::MakeTask(watch),
                                                    Duration());
  // Only the outer task runs at top level; the held task is never put back.
  EXPECT_EQ(env_.controller->RunUntilIdle(), 1);
  EXPECT_EQ(log, (std::vector<int>{1}));
  EXPECT_FALSE(watch->ran.load());
  // Only `main` is still registered.
  EXPECT_EQ(env_.manager->active_queue_count(), 1u);
  doomed = nullptr;
}

// A queue whose handle is dropped keeps accepting and running tasks until it runs empty.
TEST_F(SequenceManagerImplTest, GracefullyRetiredQueueRunsItsTasksThenGoes) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  // `other` stays registered, so the active count can tell the retired queue apart: 2 before it
  // goes, 1 after.
  RefPtr<TaskQueue> other = env_.MakeQueue(TaskQueueName::kTest2Tq);
  RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
  std::vector<int> log;
  runner->PostTask(FROM_HERE, Record(&log, 1));
  runner->PostTask(FROM_HERE, Record(&log, 2));
  // `runner` does not keep the handle alive; dropping `queue` hands the queue to graceful shutdown
  // while two tasks still wait.
  queue = nullptr;  // The last reference: retire gracefully.
  EXPECT_EQ(env_.manager->graceful_queue_count(), 1u);
  EXPECT_EQ(env_.manager->active_queue_count(), 2u);
  // Still open: tasks keep coming in.
  EXPECT_TRUE(runner->PostTask(FROM_HERE, Record(&log, 3)));

  ASSERT_TRUE(env_.controller->RunNextTask());
  ASSERT_TRUE(env_.controller->RunNextTask());
  // Task 3 still waits, so the queue stays in graceful shutdown.
  EXPECT_EQ(env_.manager->graceful_queue_count(), 1u);
  // The first task at depth 0 that finds it empty unregisters and deletes it.
  ASSERT_TRUE(env_.controller->RunNextTask());
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(env_.manager->graceful_queue_count(), 0u);
  EXPECT_EQ(env_.manager->active_queue_count(), 1u);
  // Once the queue is deleted, posting through its old runner fails.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, Record(&log, 4)));
}

// A pending delayed task keeps a gracefully retired queue alive until it has run.
TEST_F(SequenceManagerImplTest, GracefulRetirementWaitsForDelayedTasks) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  RefPtr<TaskQueue> other = env_.MakeQueue(TaskQueueName::kTest2Tq);
  RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
  std::vector<int> log;
  runner->PostDelayedTask(FROM_HERE, Record(&log, 1), 10 * kMs);
  queue = nullptr;
  other->task_runner()->PostTask(FROM_HERE, Record(&log, 0));
  // Only `other`'s task is due; the 10 ms task keeps the retired queue.
  EXPECT_EQ(env_.controller->RunUntilIdle(), 1);
  EXPECT_EQ(env_.manager->graceful_queue_count(), 1u);
  env_.clock.Advance(10 * kMs);
  // After 10 ms the delayed task runs, and the queue, now empty, is deleted.
  EXPECT_EQ(env_.controller->RunUntilIdle(), 1);
  EXPECT_EQ(log, (std::vector<int>{0, 1}));
  EXPECT_EQ(env_.manager->graceful_queue_count(), 0u);
}

// Makes closures bound to a weak handle; `Cancel` invalidates every handle, turning each closure
// made earlier into a cancelled task that never runs.
class CancellableReceiver {
 public:
  void Run() {}
  OnceClosure Make() { return BindOnce(&CancellableReceiver::Run, factory_.GetWeakHandle()); }
  void Cancel() { factory_.InvalidateWeakHandles(); }

 private:
  WeakHandleFactory<CancellableReceiver> factory_{this};
};

// Reclaim is tested at selection only with a reading taken anyway (a
// delayed wake-up was pending), and done only when the thread goes idle.
TEST_F(SequenceManagerImplTest, MemoryReclaimNoSoonerThanItsInterval) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  const MonotonicTime deadline = FakeTicksSource::kStart + Duration::FromSeconds(30);
  // The first reclaim deadline is one 30 s interval after the fake clock's start.
  EXPECT_EQ(env_.manager->next_time_to_reclaim_memory(), deadline);
  CancellableReceiver receiver;
  // This 100 s task is the top of the delayed queue, so a delayed wake-up is pending and selection
  // reads the clock.
  queue->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), Duration::FromSeconds(100));
  // Deeper than the top: only a sweep removes it.
  queue->task_runner()->PostDelayedTask(FROM_HERE, receiver.Make(), Duration::FromSeconds(200));
  receiver.Cancel();
  TaskQueueImpl* impl = queue->GetTaskQueueImplForTesting();

  // One microsecond short of the deadline, running finds the deadline not reached and nothing is
  // scheduled.
  env_.clock.SetNow(deadline - kUs);
  env_.controller->RunUntilIdle();
  EXPECT_FALSE(env_.manager->memory_reclaim_scheduled());
  EXPECT_EQ(impl->delayed_incoming_queue().size(), 2u);

  env_.clock.SetNow(deadline);
  // A fresh reading at exactly the deadline: selection finds no task ready, but marks the reclaim
  // due without sweeping yet.
  CachedNow selection(&env_.clock);
  EXPECT_FALSE(env_.manager->SelectNextTask(selection, SelectTaskOption::kDefault).has_value());
  EXPECT_TRUE(env_.manager->memory_reclaim_scheduled());
  EXPECT_EQ(impl->delayed_incoming_queue().size(), 2u);
  env_.clock.Advance(kMs);
  // The sweep happens at idle: the cancelled 200 s task is removed, and the next deadline counts
  // from this reading, 30 s + 1 ms + 30 s after the start.
  EXPECT_FALSE(env_.manager->OnIdle());
  EXPECT_FALSE(env_.manager->memory_reclaim_scheduled());
  EXPECT_EQ(impl->delayed_incoming_queue().size(), 1u);
  EXPECT_EQ(env_.manager->next_time_to_reclaim_memory(),
            deadline + kMs + Duration::FromSeconds(30));
}

TEST_F(SequenceManagerImplTest, ThreadWithoutDelayedTasksNeverSchedulesReclaim) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  // Taken before the advance, so any clock read by the posts or the run shows up as a difference.
  const int reads_before = env_.clock.read_count();
  env_.clock.Advance(Duration::FromSeconds(100));
  for (int i = 0; i < 3; ++i) queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  EXPECT_EQ(env_.controller->RunUntilIdle(), 3);
  EXPECT_FALSE(env_.manager->memory_reclaim_scheduled());
  // No observer and no timing: selecting and running read no clock.
  EXPECT_EQ(env_.clock.read_count(), reads_before);
}

// Logs each task's sequence number on entry and its negation on exit, so one vector shows both
// pairing and order; it also expects no task to be reported as blocked.
class RecordingTaskObserver : public TaskObserver {
 public:
  void WillProcessTask(const PendingTask& task, bool was_blocked) override {
    events.push_back(task.sequence_num);
    EXPECT_FALSE(was_blocked);
  }
  void DidProcessTask(const PendingTask& task) override { events.push_back(-task.sequence_num); }
  std::vector<int> events;
};

// Records each start, and each span on exit; the exit's start must match the last recorded start.
class RecordingTimeObserver : public TaskTimeObserver {
 public:
  void WillProcessTask(MonotonicTime start) override { starts.push_back(start); }
  void DidProcessTask(MonotonicTime start, MonotonicTime end) override {
    spans.push_back(end - start);
    EXPECT_EQ(start, starts.back());
  }
  std::vector<MonotonicTime> starts;
  std::vector<Duration> spans;
};

TEST_F(SequenceManagerImplTest, ObserversSurroundEveryTask) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  RecordingTaskObserver task_observer;
  RecordingTimeObserver time_observer;
  env_.manager->AddTaskListener(&task_observer);
  // Observers are registered once, so the log below has one entry pair per task, not two.
  env_.manager->AddTaskListener(&task_observer);  // Present: no effect.
  env_.manager->AddTaskTimeListener(&time_observer);
  FakeTicksSource* clock = &env_.clock;
  // The first task advances the fake clock by 7 ms, so its span is 7 ms; the second task's span is
  // zero.
  queue->task_runner()->PostTask(
      FROM_HERE,
      BindOnce([](FakeTicksSource* clock) { clock->Advance(Duration::FromMilliseconds(7)); },
               clock));
  queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  EXPECT_EQ(env_.controller->RunUntilIdle(), 2);
  // Sequence numbers start at 2, so the two tasks are 2 and 3.
  EXPECT_EQ(task_observer.events, (std::vector<int>{2, -2, 3, -3}));
  EXPECT_EQ(time_observer.spans, (std::vector<Duration>{7 * kMs, Duration()}));

  env_.manager->RemoveTaskListener(&task_observer);
  env_.manager->RemoveTaskTimeListener(&time_observer);
  queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  env_.controller->RunUntilIdle();
  // After removal, a third task adds nothing to either log.
  EXPECT_EQ(task_observer.events.size(), 4u);
  EXPECT_EQ(time_observer.spans.size(), 2u);
}

// An observer that removes itself and another one while being notified.
class SelfRemovingObserver : public TaskObserver {
 public:
  SelfRemovingObserver(SequenceManagerImpl* manager, TaskObserver* other)
      : manager_(manager), other_(other) {}
  void WillProcessTask(const PendingTask&, bool) override {
    ++calls;
    manager_->RemoveTaskListener(this);
    manager_->RemoveTaskListener(other_);
  }
  void DidProcessTask(const PendingTask&) override {}
  int calls = 0;

 private:
  SequenceManagerImpl* const manager_;
  TaskObserver* const other_;
};

// `first` runs once, for the first task only, and `later` is never notified, not even for that
// first task, because it was removed before its turn came.
TEST_F(SequenceManagerImplTest, ObserverRemovedDuringNotificationIsSkipped) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  RecordingTaskObserver later;
  SelfRemovingObserver first(env_.manager.get(), &later);
  env_.manager->AddTaskListener(&first);
  env_.manager->AddTaskListener(&later);
  queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  EXPECT_EQ(env_.controller->RunUntilIdle(), 2);
  EXPECT_EQ(first.calls, 1);
  EXPECT_TRUE(later.events.empty());
}

// `CurrentTaskRunner` is null outside any task; inside one it is the runner the task was posted
// through, here a second runner made by `MakeTaskRunner`, not the queue's default runner.
TEST_F(SequenceManagerImplTest, CurrentTaskRunnerIsThePostingRunner) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  RefPtr<SingleThreadTaskRunner> other_type =
      queue->GetTaskQueueImplForTesting()->MakeTaskRunner(7);
  EXPECT_EQ(env_.manager->CurrentTaskRunner(), nullptr);
  SingleThreadTaskRunner* seen = nullptr;
  SequenceManagerImpl* manager = env_.manager.get();
  other_type->PostTask(
      FROM_HERE,
      BindOnce([](SingleThreadTaskRunner** out,
                  SequenceManagerImpl* manager) { *out = manager->CurrentTaskRunner().get(); },
               &seen, manager));
  env_.controller->RunUntilIdle();
  EXPECT_EQ(seen, other_type.get());
}

// `ConsumeQuiescenceBit` returns true unless a task from a queue marked `monitors_quiescence` ran
// since the last call; each call starts a new period.
TEST_F(SequenceManagerImplTest, QuiescenceBitTracksMonitoredQueues) {
  TaskQueueSpec queue_spec;
  queue_spec.monitors_quiescence = true;
  RefPtr<TaskQueue> monitored = env_.manager->MakeTaskQueue(queue_spec);
  RefPtr<TaskQueue> plain = env_.MakeQueue();
  EXPECT_TRUE(env_.manager->ConsumeQuiescenceBit());
  plain->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  env_.controller->RunUntilIdle();
  // Tasks of an unmonitored queue leave the result true.
  EXPECT_TRUE(env_.manager->ConsumeQuiescenceBit());
  monitored->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  env_.controller->RunUntilIdle();
  EXPECT_FALSE(env_.manager->ConsumeQuiescenceBit());
  // The previous call started a new period with no monitored task, so the result is true again.
  EXPECT_TRUE(env_.manager->ConsumeQuiescenceBit());
}

// Stands in for the crash key backend: `Allocate` checks the key's name and 64-byte size and hands
// out the address of its own `key`; `Set` records every value written.
class RecordingCrashKeys : public CrashKeyImplementation {
 public:
  CrashKeyString* Allocate(const char* name, size_t value_size) override {
    EXPECT_STREQ(name, "current_task");
    EXPECT_EQ(value_size, 64u);
    return reinterpret_cast<CrashKeyString*>(&key);
  }
  void Set(CrashKeyString* /*crash_key*/, StringSpan value) override {
    values.push_back(value.ToString());
  }

  int key = 0;
  std::vector<std::string> values;
};

// The key holds the task's posting program counter and the first entry of
// its post backtrace, in hexadecimal.
TEST_F(SequenceManagerImplTest, CrashKeyNamesThePostChain) {
  RecordingCrashKeys crash_keys;
  SetCrashKeyImplementation(&crash_keys);
  env_.manager->EnableTaskCrashKeys("current_task");
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  // `inner` is posted from inside `outer`'s task, so its post chain starts with `outer`'s program
  // counter.
  const CodeLocation outer("Outer", "outer.cc", 1, reinterpret_cast<const void*>(0x7ABC0));
  const CodeLocation inner("Inner", "inner.cc", 2, reinterpret_cast<const void*>(0xDEF));
  RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
  runner->PostTask(outer,
                   BindOnce([](SingleThreadTaskRunner* runner,
                               CodeLocation inner) { runner->PostTask(inner, BindOnce([] {})); },
                            runner.get(), inner));
  // The outer task and the task it posted each set the key once before running.
  EXPECT_EQ(env_.controller->RunUntilIdle(), 2);
  // Cleared before `crash_keys` goes out of scope, so nothing is left pointing at this local.
  SetCrashKeyImplementation(nullptr);
  EXPECT_EQ(crash_keys.values, (std::vector<std::string>{"0x7ABC0 0x0", "0xDEF 0x7ABC0"}));
}

TEST_F(SequenceManagerImplTest, DelayedWakeUpsReachTheController) {
  RefPtr<TaskQueue> a = env_.MakeQueue();
  RefPtr<TaskQueue> b = env_.MakeQueue(TaskQueueName::kTest2Tq);
  const MonotonicTime start = FakeTicksSource::kStart;
  a->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), 50 * kMs);
  b->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), 20 * kMs);
  // b's later task leaves the earliest wake-up alone.
  b->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), 10 * kMs);
  // Each post whose run time was earlier than the earliest pending one was reported, in posting
  // order: 50, 20, then 10 ms.
  std::vector<MonotonicTime> times;
  for (const std::optional<WakeUp>& wake_up : env_.controller->delayed_wakes) {
    ASSERT_TRUE(wake_up.has_value());
    times.push_back(wake_up->time);
  }
  EXPECT_EQ(times,
            (std::vector<MonotonicTime>{start + 50 * kMs, start + 20 * kMs, start + 10 * kMs}));
  ASSERT_TRUE(env_.manager->NextDelayedWakeUp().has_value());
  EXPECT_EQ(env_.manager->NextDelayedWakeUp()->time, start + 10 * kMs);

  // Removing a wake-up that is not on top reports nothing.
  const size_t reported = env_.controller->delayed_wakes.size();
  // `a`'s 50 ms wake-up is not the earliest, so retiring `a` changes no reported wake-up.
  a->RetireTaskQueue();
  EXPECT_EQ(env_.controller->delayed_wakes.size(), reported);

  CachedNow now(&env_.clock);
  std::optional<WakeUp> pending = env_.manager->NextPendingWakeUp(now, SelectTaskOption::kDefault);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->time, start + 10 * kMs);
  // `kSkipDelayedTask` ignores delayed work, and no immediate task is queued, so there is no
  // wake-up.
  EXPECT_FALSE(env_.manager->NextPendingWakeUp(now, SelectTaskOption::kSkipDelayedTask));

  env_.clock.Advance(10 * kMs);
  CachedNow later(&env_.clock);
  pending = env_.manager->NextPendingWakeUp(later, SelectTaskOption::kDefault);
  ASSERT_TRUE(pending.has_value());
  // At 10 ms the task is due, so the pending wake-up is immediate.
  EXPECT_TRUE(pending->is_immediate());
  EXPECT_FALSE(env_.manager->NextPendingWakeUp(later, SelectTaskOption::kSkipDelayedTask));
}

TEST_F(SequenceManagerImplTest, NonWakingQueueRunsOnlyWhenSomethingElseWakes) {
  // A queue made non-waking reports no delayed wake-up to the controller.
  RefPtr<TaskQueue> lazy = env_.MakeQueue(TaskQueueName::kNonWakingTq, /*non_waking=*/true);
  RefPtr<TaskQueue> plain = env_.MakeQueue();
  std::vector<int> log;
  lazy->task_runner()->PostDelayedTask(FROM_HERE, Record(&log, 1), 10 * kMs);
  EXPECT_TRUE(env_.controller->delayed_wakes.empty());
  EXPECT_FALSE(env_.manager->NextDelayedWakeUp().has_value());
  env_.clock.Advance(20 * kMs);
  CachedNow now(&env_.clock);
  // Even 10 ms past its run time, the lazy task gives no pending wake-up.
  EXPECT_FALSE(env_.manager->NextPendingWakeUp(now, SelectTaskOption::kDefault).has_value());

  // Woken by the plain queue's post, the thread also finds the lazy task
  // due; it became ready after that post, so it runs second.
  plain->task_runner()->PostTask(FROM_HERE, Record(&log, 0));
  // The plain post asks for one round of work, and that round also picks up the due lazy task.
  EXPECT_EQ(env_.controller->schedule_work_count, 1);
  EXPECT_EQ(env_.controller->RunUntilIdle(), 2);
  EXPECT_EQ(log, (std::vector<int>{0, 1}));
}

TEST_F(SequenceManagerImplTest, DestroyedManagerLeavesHandlesClosed) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
  auto pending = std::make_shared<DeathWatch::State>();
  runner->PostTask(FROM_HERE, DeathWatch::MakeTask(pending));
  struct Observer : SequenceManagerImpl::DestructionObserver {
    // The manager calls this once as it is destroyed.
    void WillDestroyCurrentMessageLoop() override { ++calls; }
    int calls = 0;
  } observer;
  env_.manager->AddDestructionObserver(&observer);
  env_.manager.reset();
  EXPECT_EQ(observer.calls, 1);
  // A recorded thread id shows the pending task was destroyed with the manager without running.
  EXPECT_NE(pending->destroyed_on.load(), 0u);
  EXPECT_FALSE(pending->ran.load());
  // The old runner refuses posts once the manager is gone.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce([] {})));
  // The handle can still be retired and released after its manager is gone.
  queue->RetireTaskQueue();
  queue = nullptr;
}

TEST_F(SequenceManagerImplTest, ReclaimMemoryDropsCancelledWorkQueueFronts) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  CancellableReceiver receiver;
  queue->task_runner()->PostTask(FROM_HERE, receiver.Make());
  queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  receiver.Cancel();
  // The cancelled task still counts as pending before any check removes it.
  EXPECT_EQ(env_.manager->PendingTaskCount(), 2u);
  // `IsIdle` drops the cancelled task at the work queue's front, leaving one live task.
  EXPECT_FALSE(env_.manager->IsIdle());
  EXPECT_EQ(env_.manager->PendingTaskCount(), 1u);
  EXPECT_EQ(env_.controller->RunUntilIdle(), 1);
}

TEST_F(SequenceManagerImplTest, DescribePendingWorkNamesTheQueues) {
  RefPtr<TaskQueue> queue = env_.MakeQueue(TaskQueueName::kKelvoTq);
  queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  const std::string json = env_.manager->DescribePendingWork();
  // The description names the queue and both wake-up queues.
  EXPECT_NE(json.find("Kelvo_TQ"), std::string::npos);
  EXPECT_NE(json.find("DefaultWakeUpQueue"), std::string::npos);
  EXPECT_NE(json.find("NonWakingWakeUpQueue"), std::string::npos);
}

// Task-time observers hear only of top-level tasks: the task run by the nested loop gives them no
// start and no span.
TEST_F(SequenceManagerImplTest, TaskTimeObserversSeeOnlyTopLevelTasks) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  RecordingTimeObserver time_observer;
  env_.manager->AddTaskTimeListener(&time_observer);
  RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
  test::TestThreadController* controller = env_.controller;
  runner->PostTask(FROM_HERE,
                   BindOnce(
                       [](SingleThreadTaskRunner* runner, test::TestThreadController* controller) {
                         runner->PostTask(FROM_HERE, BindOnce([] {}));
                         EXPECT_EQ(controller->RunNestedUntilIdle(), 1);
                       },
                       runner.get(), controller));
  // The top-level run counts only the outer task; the nested call ran the inner one.
  EXPECT_EQ(env_.controller->RunUntilIdle(), 1);
  EXPECT_EQ(time_observer.starts.size(), 1u);
  EXPECT_EQ(time_observer.spans.size(), 1u);
  env_.manager->RemoveTaskTimeListener(&time_observer);
}

TEST(SequenceManagerImplSamplingTest, ThreadTimeSamplingRate) {
  SequenceManagerTestEnv plain;
  // Without `randomised_sampling` the rate is 0.
  EXPECT_EQ(plain.manager->TimingSampleSettings(), 0.0);
  SequenceManagerSettings settings;
  settings.randomised_sampling = true;
  SequenceManagerTestEnv sampled(settings);
  const double rate = sampled.manager->TimingSampleSettings();
  if (ThreadCpuTime::IsSupported()) {
    // With it, a platform that measures thread CPU time gets one of these two rates; any other
    // gets 0.
    EXPECT_TRUE(rate == 0.01 || rate == 1.0) << rate;
  } else {
    EXPECT_EQ(rate, 0.0);
  }
}

// Tasks come out by run time, then by sequence number among equal run times: the three 10 ms tasks
// (4, 5, 6), then 20 ms (2), then 30 ms (1).
TEST(DelayedIncomingQueueTest, OrdersByLatestRunTimeThenSequenceNumber) {
  const MonotonicTime base_time = FakeTicksSource::kStart;
  auto make = [&](int64_t run_ms, int32_t sequence_num, bool high_res) {
    QueuedTask task;
    task.task = BindOnce([] {});
    task.delayed_run_time = base_time + Duration::FromMilliseconds(run_ms);
    task.sequence_num = sequence_num;
    task.is_high_res = high_res;
    return task;
  };
  DelayedIncomingQueue queue;
  queue.push(make(30, 1, false));
  queue.push(make(10, 5, true));
  queue.push(make(10, 4, false));
  queue.push(make(20, 2, true));
  queue.push(make(10, 6, false));
  // Counts only queued high-resolution tasks (5 and 2), and falls to zero as they are taken.
  EXPECT_EQ(queue.high_resolution_count(), 2u);
  std::vector<int32_t> order;
  while (!queue.empty()) order.push_back(queue.take_top().sequence_num);
  EXPECT_EQ(order, (std::vector<int32_t>{4, 5, 6, 2, 1}));
  EXPECT_EQ(queue.high_resolution_count(), 0u);
}

// A sweep removes every cancelled task wherever it sits in the queue and keeps the rest in order.
TEST(DelayedIncomingQueueTest, SweepRemovesOnlyCancelledTasks) {
  CancellableReceiver receiver;
  DelayedIncomingQueue queue;
  for (int i = 0; i < 20; ++i) {
    QueuedTask task;
    // Every third task (`i` = 0, 3, ..., 18, seven in all) is made cancellable, leaving 13 after
    // the sweep.
    task.task = i % 3 == 0 ? receiver.Make() : BindOnce([] {});
    // A run time of 100 - `i` ms puts higher `i` first, so the kept tasks come out in falling
    // order.
    task.delayed_run_time = FakeTicksSource::kStart + Duration::FromMilliseconds(100 - i);
    task.sequence_num = i;
    task.is_high_res = i % 2 == 0;
    queue.push(std::move(task));
  }
  receiver.Cancel();
  queue.SweepCancelledTasks();
  EXPECT_EQ(queue.size(), 13u);
  // Kept: even i not divisible by 3 (2, 4, 8, 10, 14, 16).
  EXPECT_EQ(queue.high_resolution_count(), 6u);
  std::vector<int32_t> order;
  while (!queue.empty()) order.push_back(queue.take_top().sequence_num);
  EXPECT_EQ(order, (std::vector<int32_t>{19, 17, 16, 14, 13, 11, 10, 8, 7, 5, 4, 2, 1}));
}

// Destroying a queue implementation that is still registered traps; the queue is then handed to
// `UnregisterTaskQueue`, which unregisters it and deletes it after the current task.
TEST(SequenceManagerImplDeathTest, DestroyingARegisteredQueueTraps) {
  SequenceManagerTestEnv env;
  std::unique_ptr<TaskQueueImpl> queue = env.manager->MakeTaskQueueImpl(TaskQueueSpec{});
  EXPECT_TRAP(queue.reset());
  env.manager->UnregisterTaskQueue(std::move(queue));
}

// `DidRunTask` with no task chosen by `SelectNextTask` traps.
TEST(SequenceManagerImplDeathTest, DidRunTaskWithoutSelectedTaskTraps) {
  SequenceManagerTestEnv env;
  CachedNow now(&env.clock);
  EXPECT_TRAP(env.manager->DidRunTask(now));
}

}  // namespace
}  // namespace base::sequence_manager::internal
