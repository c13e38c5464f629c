/*
 * Exercises TaskQueueImpl through a test environment that supplies a fake clock, a manager that
 * hands out sequence numbers, and a controller that runs tasks and records each one it ran, its
 * wake requests and its work schedulings. Each test posts through a queue's task runners, moves
 * the clock, drives the controller, then checks the queue's internal containers, its wake-up and
 * the recorded runs. The tests cover numbering and ordering, when work is scheduled, the
 * high-resolution threshold, cancellation, posts from other threads, unregistration, descriptions
 * and sampled metrics. The death tests check that malformed posts trap.
 */
#include "base/task/sequence_manager/task_queue_impl.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/weak_handle.h"
#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/task/sequence_manager/delayed_incoming_queue.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/test/exit_code.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::DeathWatch;
using test::FakeTicksSource;
using test::RanTask;
using test::Record;
using test::SequenceManagerTestEnv;

// Units for building delays; 32'000 * kUs is exactly kHighResolutionThreshold, which the threshold
// test relies on.
constexpr Duration kMs = Duration::FromMilliseconds(1);
constexpr Duration kUs = Duration::FromMicroseconds(1);

// Each test gets a fresh env_, so sequence numbers, wake counts and the clock start from the same
// point every time.
class TaskQueueImplTest : public testing::Test {
 protected:
  // Reaches the queue's implementation so tests can read containers that the public TaskQueue does
  // not expose.
  TaskQueueImpl* Impl(const RefPtr<TaskQueue>& queue) {
    return queue->GetTaskQueueImplForTesting();
  }

  SequenceManagerTestEnv env_;
};

// Tasks get the manager's numbers from 2 on; an immediate task's enqueue
// order is its number, delayed tasks share the number taken by the selection
// that made them ready.
TEST_F(TaskQueueImplTest, SequenceNumbersAndEnqueueOrders) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  std::vector<int> log;
  const RefPtr<SingleThreadTaskRunner>& runner = queue->task_runner();
  runner->PostTask(FROM_HERE, Record(&log, 1));                   // 2
  runner->PostDelayedTask(FROM_HERE, Record(&log, 2), 10 * kMs);  // 3
  runner->PostDelayedTask(FROM_HERE, Record(&log, 3), 10 * kMs);  // 4
  runner->PostTask(FROM_HERE, Record(&log, 4));                   // 5
  // Both delayed tasks are due at the same time; the top is the earlier post (number 3), and it
  // has no enqueue order yet (0) because it has not left the heap.
  const DelayedIncomingQueue& delayed = Impl(queue)->delayed_incoming_queue();
  ASSERT_EQ(delayed.size(), 2u);
  EXPECT_EQ(delayed.top().enqueue_order, 0u);
  EXPECT_EQ(delayed.top().sequence_num, 3);

  env_.clock.Advance(10 * kMs);
  EXPECT_EQ(env_.controller->RunUntilIdle(), 4);
  EXPECT_EQ(log, (std::vector<int>{1, 4, 2, 3}));
  // The first selection took 6 for the delayed tasks it moved.
  const std::vector<RanTask>& ran = env_.controller->ran;
  // Tasks run by enqueue order, not by sequence number: 2 and 5 run before the delayed pair, which
  // took 6 when it was moved. The pair then keeps its posting order (3 before 4).
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[0].sequence_num, 2);
  EXPECT_EQ(ran[0].enqueue_order, 2u);
  EXPECT_EQ(ran[1].sequence_num, 5);
  EXPECT_EQ(ran[1].enqueue_order, 5u);
  EXPECT_EQ(ran[2].sequence_num, 3);
  EXPECT_EQ(ran[2].enqueue_order, 6u);
  EXPECT_EQ(ran[3].sequence_num, 4);
  EXPECT_EQ(ran[3].enqueue_order, 6u);
  // Five selections (the last found nothing) took 6 to 10.
  EXPECT_EQ(env_.manager->NextSequenceNumber(), 11u);
}

TEST_F(TaskQueueImplTest, SequenceNumberKeepsLow32BitsEnqueueOrderAll64) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  // 0x1'8000'0005 has 33 significant bits. The sequence number keeps only the low 32, 0x8000'0005,
  // which is negative as int32_t. The enqueue order keeps the full 64-bit value.
  env_.manager->SetNextSequenceNumberForTesting(0x1'8000'0005);
  queue->task_runner()->PostTask(FROM_HERE, OnceClosure(BindOnce([] {})));
  ASSERT_TRUE(env_.controller->RunNextTask());
  EXPECT_EQ(env_.controller->ran[0].sequence_num, static_cast<int32_t>(0x8000'0005));
  EXPECT_EQ(env_.controller->ran[0].enqueue_order, 0x1'8000'0005u);
}

// Only the step from no immediate work to some wakes the thread.
TEST_F(TaskQueueImplTest, OnlyThePostIntoAnIdleQueueSchedulesWork) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  std::vector<int> log;
  const RefPtr<SingleThreadTaskRunner>& runner = queue->task_runner();
  runner->PostTask(FROM_HERE, Record(&log, 1));
  // The first post finds no immediate work at all, so it asks the controller for work once.
  EXPECT_EQ(env_.controller->schedule_work_count, 1);
  // The incoming queue already holds task 1, so this post does not schedule again.
  runner->PostTask(FROM_HERE, Record(&log, 2));
  EXPECT_EQ(env_.controller->schedule_work_count, 1);

  // Reloaded into the work queue: the incoming queue is empty again, but the
  // work queue still holds a task, so a post wakes nobody.
  ASSERT_TRUE(env_.controller->RunNextTask());
  runner->PostTask(FROM_HERE, Record(&log, 3));
  EXPECT_EQ(env_.controller->schedule_work_count, 1);

  // Tasks 2 and 3 remain; running them leaves both the incoming queue and the work queue empty.
  EXPECT_EQ(env_.controller->RunUntilIdle(), 2);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  // With no immediate work left, this post is again the step from none to some, so the count
  // reaches 2.
  runner->PostTask(FROM_HERE, Record(&log, 4));
  EXPECT_EQ(env_.controller->schedule_work_count, 2);
}

// A zero delay and a null run time both skip the delayed heap. They are numbered 2 and 3, and,
// like any immediate task, those numbers are also their enqueue orders.
TEST_F(TaskQueueImplTest, ZeroDelayAndNullRunTimeTakeTheImmediatePath) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  std::vector<int> log;
  queue->task_runner()->PostDelayedTask(FROM_HERE, Record(&log, 1), Duration());
  queue->task_runner()->PostDelayedTaskAt(FROM_HERE, Record(&log, 2), MonotonicTime(),
                                          DelayMode::kEarlyLeeway);
  EXPECT_TRUE(Impl(queue)->delayed_incoming_queue().empty());
  EXPECT_EQ(env_.controller->RunUntilIdle(), 2);
  EXPECT_EQ(env_.controller->ran[0].enqueue_order, 2u);
  EXPECT_EQ(env_.controller->ran[1].enqueue_order, 3u);
}

// Posts with a delay under 32 ms need the high-resolution timer.
TEST_F(TaskQueueImplTest, HighResolutionThreshold) {
  struct Case {
    Duration delay;
    bool high_res;
  } const cases[] = {{31'999 * kUs, true}, {32'000 * kUs, false}, {kMs, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay.InMicroseconds());
    // A fresh environment per case, so the manager's high-resolution state from one case does not
    // carry into the next.
    SequenceManagerTestEnv env;
    RefPtr<TaskQueue> queue = env.MakeQueue();
    queue->task_runner()->PostDelayedTask(FROM_HERE, OnceClosure(BindOnce([] {})), c.delay);
    const DelayedIncomingQueue& delayed =
        queue->GetTaskQueueImplForTesting()->delayed_incoming_queue();
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed.top().is_high_res, c.high_res);
    // The manager-wide flag follows the one pending task, and the queue's wake-up asks for the
    // matching precision.
    EXPECT_EQ(env.manager->AnyHighResolutionPending(), c.high_res);
    const std::optional<WakeUp>& wake_up = queue->GetTaskQueueImplForTesting()->scheduled_wake_up();
    ASSERT_TRUE(wake_up.has_value());
    EXPECT_EQ(wake_up->resolution,
              c.high_res ? WakeUpPrecision::kHighResolution : WakeUpPrecision::kLowResolution);
  }
}

// For an absolute run time, the threshold applies to the run time minus now. now + 31.999 ms
// counts as high resolution; now + 40 ms does not; so the count is 1.
TEST_F(TaskQueueImplTest, RunTimeThresholdIsMeasuredFromNow) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  queue->task_runner()->PostDelayedTaskAt(FROM_HERE, OnceClosure(BindOnce([] {})),
                                          env_.clock.now() + 31'999 * kUs, DelayMode::kLateLeeway);
  queue->task_runner()->PostDelayedTaskAt(FROM_HERE, OnceClosure(BindOnce([] {})),
                                          env_.clock.now() + 40 * kMs, DelayMode::kLateLeeway);
  EXPECT_EQ(Impl(queue)->delayed_incoming_queue().high_resolution_count(), 1u);
}

// Delayed tasks due at one time run in posting order, and never early.
TEST_F(TaskQueueImplTest, DelayedTasksDueTogetherRunInPostingOrderNeverEarly) {
  RefPtr<TaskQueue> first = env_.MakeQueue();
  RefPtr<TaskQueue> second = env_.MakeQueue(TaskQueueName::kTest2Tq);
  std::vector<int> log;
  // Task 3 is posted for this absolute time while the clock has not moved, so it is due together
  // with the three 50 ms posts.
  const MonotonicTime due = env_.clock.now() + 50 * kMs;
  second->task_runner()->PostDelayedTask(FROM_HERE, Record(&log, 1), 50 * kMs);
  first->task_runner()->PostDelayedTask(FROM_HERE, Record(&log, 2), 50 * kMs);
  first->task_runner()->PostDelayedTaskAt(FROM_HERE, Record(&log, 3), due, DelayMode::kLateLeeway);
  second->task_runner()->PostDelayedTask(FROM_HERE, Record(&log, 4), 50 * kMs);
  first->task_runner()->PostDelayedTask(FROM_HERE, Record(&log, 0), 20 * kMs);

  // At 20 ms only task 0 is due.
  env_.clock.Advance(20 * kMs);
  EXPECT_EQ(env_.controller->RunUntilIdle(), 1);
  // 1 µs before the due time nothing runs, which shows leeway never makes a task run early.
  env_.clock.SetNow(due - kUs);
  EXPECT_EQ(env_.controller->RunUntilIdle(), 0);
  env_.clock.SetNow(due);
  // All four become ready in one step, and the log keeps their posting order across the two queues
  // (1 from the second queue, then 2 and 3 from the first, then 4 from the second) rather than
  // grouping them by queue.
  EXPECT_EQ(env_.controller->RunUntilIdle(), 4);
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(TaskQueueImplTest, DelayedTaskGetsDefaultLeewayAndItsWakeUp) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  queue->task_runner()->PostDelayedTask(FROM_HERE, OnceClosure(BindOnce([] {})), 100 * kMs);
  const QueuedTask& task = Impl(queue)->delayed_incoming_queue().top();
  EXPECT_EQ(task.leeway, internal::SequenceManagerImpl::kDefaultLeeway);
  // The queue time is the posting time, the clock's start, not the run time.
  EXPECT_EQ(task.queue_time, FakeTicksSource::kStart);
  // Posting the only delayed task reports exactly one delayed wake: at start + 100 ms, with an 8
  // ms leeway.
  ASSERT_EQ(env_.controller->delayed_wakes.size(), 1u);
  ASSERT_TRUE(env_.controller->delayed_wakes[0].has_value());
  EXPECT_EQ(env_.controller->delayed_wakes[0]->time, FakeTicksSource::kStart + 100 * kMs);
  EXPECT_EQ(env_.controller->delayed_wakes[0]->leeway, 8 * kMs);
}

TEST_F(TaskQueueImplTest, CancelledTopDelayedTaskIsDroppedBeforeItsTime) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  auto state = std::make_shared<DeathWatch::State>();
  struct Receiver {
    void Run(const DeathWatch&) {}
    WeakHandleFactory<Receiver> factory{this};
  };
  auto receiver = std::make_unique<Receiver>();
  // The callback is bound to a weak handle, and DeathWatch records whether it ran and which thread
  // destroyed it.
  queue->task_runner()->PostDelayedTask(
      FROM_HERE, BindOnce(&Receiver::Run, receiver->factory.GetWeakHandle(), DeathWatch(state)),
      10 * kMs);
  std::vector<int> log;
  queue->task_runner()->PostDelayedTask(FROM_HERE, Record(&log, 1), 20 * kMs);
  // Destroying the receiver invalidates the weak handle, which cancels the 10 ms task. It still
  // sits in the heap until something removes it.
  receiver.reset();
  EXPECT_EQ(Impl(queue)->delayed_incoming_queue().size(), 2u);

  // Not due yet, but the cancelled task at the top goes at the next move.
  EXPECT_EQ(env_.controller->RunUntilIdle(), 0);
  // A nonzero destroyed_on means the cancelled task was destroyed without running.
  EXPECT_NE(state->destroyed_on.load(), 0u);
  EXPECT_FALSE(state->ran.load());
  EXPECT_EQ(Impl(queue)->delayed_incoming_queue().size(), 1u);
  // With the cancelled top gone, the wake-up moves to the 20 ms task.
  EXPECT_EQ(Impl(queue)->scheduled_wake_up()->time, FakeTicksSource::kStart + 20 * kMs);
}

// The move itself drops a cancelled top task early; one lower down waits
// until it reaches the top, or for a sweep.
TEST_F(TaskQueueImplTest, MoveDropsCancelledTopButNotDeeperTasks) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  TaskQueueImpl* impl = Impl(queue);
  struct Receiver {
    void Run() {}
    WeakHandleFactory<Receiver> factory{this};
  };
  auto receiver = std::make_unique<Receiver>();
  const RefPtr<SingleThreadTaskRunner>& runner = queue->task_runner();
  auto post = [&](Duration delay, bool cancellable) {
    runner->PostDelayedTask(
        FROM_HERE,
        cancellable ? BindOnce(&Receiver::Run, receiver->factory.GetWeakHandle()) : BindOnce([] {}),
        delay);
  };
  // Heap from top: 10 ms (cancellable), 20 ms, 30 ms (cancellable), 40 ms.
  post(10 * kMs, true);
  post(20 * kMs, false);
  post(30 * kMs, true);
  post(40 * kMs, false);
  // Cancels the 10 ms and 30 ms tasks at once.
  receiver.reset();

  CachedNow now(&env_.clock);
  // The test passes enqueue orders 100 and 101 itself instead of taking them from the manager. At
  // the start time nothing is due: the cancelled 10 ms top is dropped and the heap stops at the
  // live 20 ms task, leaving 3 tasks.
  impl->MoveReadyDelayedTasksToWorkQueue(now, 100);
  EXPECT_EQ(impl->delayed_incoming_queue().size(), 3u);
  EXPECT_TRUE(impl->delayed_work_queue()->Empty());
  EXPECT_EQ(impl->scheduled_wake_up()->time, FakeTicksSource::kStart + 20 * kMs);

  // The sweep reaches the cancelled 30 ms task below the top, leaving 20 ms and 40 ms.
  impl->ReclaimMemory(env_.clock.now());
  EXPECT_EQ(impl->delayed_incoming_queue().size(), 2u);

  env_.clock.Advance(20 * kMs);
  CachedNow later(&env_.clock);
  // At 20 ms the 20 ms task moves, stamped 101; only the 40 ms task stays, and it now sets the
  // wake-up.
  impl->MoveReadyDelayedTasksToWorkQueue(later, 101);
  ASSERT_EQ(impl->delayed_work_queue()->Size(), 1u);
  EXPECT_EQ(impl->delayed_work_queue()->FrontTask()->enqueue_order, 101u);
  EXPECT_EQ(impl->delayed_incoming_queue().size(), 1u);
  EXPECT_EQ(impl->scheduled_wake_up()->time, FakeTicksSource::kStart + 40 * kMs);
}

// Many threads post at once: each thread's tasks run in its posting order
// and all are numbered apart.
TEST_F(TaskQueueImplTest, ConcurrentPostsKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPostsPerThread = 500;
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
  std::vector<std::pair<int, int>> log;
  std::vector<std::thread> posters;
  // Four threads each post 500 tasks. The tasks themselves append to `log` only when run, on this
  // thread, so the vector is never shared between threads.
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPostsPerThread; ++i) {
        runner->PostTask(FROM_HERE, BindOnce([](std::vector<std::pair<int, int>>* out, int t,
                                                int i) { out->emplace_back(t, i); },
                                             &log, t, i));
      }
    });
  }
  // All posts finish before anything runs, so all 2000 tasks are waiting in the incoming queue
  // together.
  for (std::thread& poster : posters) poster.join();
  // Only the first of the 2000 posts found the queue idle, so work was scheduled once.
  EXPECT_EQ(env_.controller->schedule_work_count, 1);
  EXPECT_EQ(env_.controller->RunUntilIdle(), kThreads * kPostsPerThread);
  std::vector<int> next(kThreads, 0);
  // Each thread's indices must come out as 0, 1, 2, … in order, although the four threads' posts
  // interleave.
  for (const auto& [t, i] : log) EXPECT_EQ(i, next[t]++);
  const std::vector<RanTask>& ran = env_.controller->ran;
  // Enqueue orders rise strictly, so no two of the concurrent posts got the same number.
  for (size_t i = 1; i < ran.size(); ++i) EXPECT_LT(ran[i - 1].enqueue_order, ran[i].enqueue_order);
}

TEST_F(TaskQueueImplTest, UnregisteredQueueRefusesPostsAndDestroysArgumentsOnPostingThread) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
  auto pending = std::make_shared<DeathWatch::State>();
  ASSERT_TRUE(runner->PostTask(FROM_HERE, DeathWatch::MakeTask(pending)));
  auto pending_delayed = std::make_shared<DeathWatch::State>();
  ASSERT_TRUE(runner->PostDelayedTask(FROM_HERE, DeathWatch::MakeTask(pending_delayed), kMs));

  // Retiring unregisters the queue on this thread, which destroys the immediate task and the
  // delayed task unrun.
  queue->RetireTaskQueue();
  // The pending tasks died with the queue, unrun.
  EXPECT_EQ(pending->destroyed_on.load(), PlatformThread::CurrentId());
  EXPECT_FALSE(pending->ran.load());
  EXPECT_EQ(pending_delayed->destroyed_on.load(), PlatformThread::CurrentId());

  auto here = std::make_shared<DeathWatch::State>();
  // A refused post returns false, and the callback is destroyed at once on the posting thread.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, DeathWatch::MakeTask(here)));
  EXPECT_EQ(here->destroyed_on.load(), PlatformThread::CurrentId());

  auto there = std::make_shared<DeathWatch::State>();
  uint32_t poster_id = 0;
  bool accepted = true;
  // The poster thread records its own id; join() makes both that id and `accepted` visible here.
  std::thread poster([&] {
    poster_id = PlatformThread::CurrentId();
    accepted = runner->PostDelayedTask(FROM_HERE, DeathWatch::MakeTask(there), 5 * kMs);
  });
  poster.join();
  EXPECT_FALSE(accepted);
  EXPECT_EQ(there->destroyed_on.load(), poster_id);
  EXPECT_FALSE(there->ran.load());
  // Nothing refused reached the queue, so there is nothing to run.
  EXPECT_EQ(env_.controller->RunUntilIdle(), 0);
}

TEST_F(TaskQueueImplTest, QueueWithoutManagerRefusesEveryPost) {
  // Built directly with no manager and no wake-up queue, and with a default spec.
  TaskQueueImpl queue(nullptr, nullptr, TaskQueueSpec{});
  RefPtr<SingleThreadTaskRunner> runner = queue.MakeTaskRunner(0);
  auto state = std::make_shared<DeathWatch::State>();
  EXPECT_FALSE(runner->PostTask(FROM_HERE, DeathWatch::MakeTask(state)));
  EXPECT_NE(state->destroyed_on.load(), 0u);
  // The runner still reports the constructing thread as its sequence, even though it refuses every
  // post.
  EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
  queue.UnregisterTaskQueue();
  EXPECT_TRUE(queue.IsDetached());
}

// A delayed post from another thread rides a carrier task; when it is
// already due by then it runs as posted at adoption, with a fresh order.
TEST_F(TaskQueueImplTest, CrossThreadDelayedPostIsAdoptedOnTheQueueThread) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  RefPtr<SingleThreadTaskRunner> runner = queue->task_runner();
  std::vector<int> log;
  std::thread poster([&] {
    EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
    // Both posts succeed from the other thread: each is accepted as an immediate carrier task
    // rather than pushed into the heap.
    EXPECT_TRUE(runner->PostDelayedTask(FROM_HERE, Record(&log, 1), 5 * kMs));
    EXPECT_TRUE(runner->PostDelayedTask(FROM_HERE, Record(&log, 2), 100 * kMs));
  });
  poster.join();
  EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
  // Only the carriers wait, as immediate tasks; the delayed heap is empty.
  EXPECT_TRUE(Impl(queue)->delayed_incoming_queue().empty());
  // Both carriers entered an idle queue as immediate tasks, but only the first one scheduled work.
  EXPECT_EQ(env_.controller->schedule_work_count, 1);

  env_.clock.Advance(10 * kMs);
  const MonotonicTime adoption = env_.clock.now();
  // Carrier 1 (sequence 3) adopts the due task and moves it at once with
  // order 7; carrier 2 (sequence 5) keeps task 2 waiting.
  EXPECT_EQ(env_.controller->RunUntilIdle(), 3);
  EXPECT_EQ(log, (std::vector<int>{1}));
  // Task 1 has sequence number 2, below its carrier's 3, so a task's number is taken before its
  // carrier is posted.
  const std::vector<RanTask>& ran = env_.controller->ran;
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0].sequence_num, 3);
  EXPECT_EQ(ran[1].sequence_num, 5);
  EXPECT_EQ(ran[2].sequence_num, 2);
  // The run time is the adoption time, not the post time plus 5 ms, because the task was already
  // due when its carrier ran.
  EXPECT_EQ(ran[2].delayed_run_time, adoption);
  EXPECT_EQ(ran[2].enqueue_order, 7u);
  // Task 2, due 100 ms after its post, is now in the heap.
  EXPECT_EQ(Impl(queue)->delayed_incoming_queue().size(), 1u);

  // At 110 ms task 2 is past due and runs.
  env_.clock.Advance(100 * kMs);
  EXPECT_EQ(env_.controller->RunUntilIdle(), 1);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST_F(TaskQueueImplTest, ReclaimMemoryWithoutDelayedTasksChangesNothing) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  TaskQueueImpl* impl = Impl(queue);
  // Forty immediate tasks grow the immediate work queue's storage before it drains.
  for (int i = 0; i < 40; ++i) queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  env_.controller->RunUntilIdle();
  const size_t capacity = impl->immediate_work_queue()->Capacity();
  const MonotonicTime resize = impl->immediate_work_queue()->tasks().next_resize_time();
  // Even 60 s later, with no delayed tasks, the immediate work queue keeps its capacity and its
  // next resize time.
  impl->ReclaimMemory(env_.clock.now() + Duration::FromSeconds(60));
  EXPECT_EQ(impl->immediate_work_queue()->Capacity(), capacity);
  EXPECT_EQ(impl->immediate_work_queue()->tasks().next_resize_time(), resize);
}

TEST_F(TaskQueueImplTest, QueriesFollowTheContainers) {
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  TaskQueueImpl* impl = Impl(queue);
  EXPECT_TRUE(impl->IsEmpty());
  EXPECT_FALSE(impl->HasRunnableTask());
  queue->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), 10 * kMs);
  EXPECT_FALSE(impl->IsEmpty());
  // A delayed task that is not yet due makes the queue non-empty but not runnable.
  EXPECT_FALSE(impl->HasRunnableTask());
  env_.clock.Advance(10 * kMs);
  // Moving the clock alone makes the task runnable, before any move to the work queue.
  EXPECT_TRUE(impl->HasRunnableTask());
  queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  // The total counts the waiting delayed task and the new immediate one, and the manager's count
  // agrees.
  EXPECT_EQ(impl->PendingTaskTotal(), 2u);
  EXPECT_EQ(env_.manager->PendingTaskCount(), 2u);
  EXPECT_FALSE(env_.manager->IsIdle());
  env_.controller->RunUntilIdle();
  EXPECT_TRUE(impl->IsEmpty());
  EXPECT_TRUE(env_.manager->IsIdle());
}

TEST_F(TaskQueueImplTest, DescriptionCarriesTheQueueState) {
  RefPtr<TaskQueue> queue = env_.MakeQueue(TaskQueueName::kKelvoTq);
  queue->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  queue->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), 4 * kMs);
  ValueDict description = Impl(queue)->AsValue(env_.clock.now(), /*force_verbose=*/true);
  ASSERT_NE(description.FindString("name"), nullptr);
  EXPECT_EQ(*description.FindString("name"), "Kelvo_TQ");
  const DynamicValue* delay = description.Find("delay_to_next_task_ms");
  ASSERT_NE(delay, nullptr);
  // The delay to the next task is the 4 ms delayed post, reported in milliseconds as a double.
  EXPECT_DOUBLE_EQ(delay->GetDouble(), 4.0);
  EXPECT_NE(description.Find("delayed_incoming_queue"), nullptr);

  // Kept by the manager until the next task ends.
  TaskQueueImpl* impl = Impl(queue);
  queue->RetireTaskQueue();
  ValueDict gone = impl->AsValue(env_.clock.now(), true);
  // After unregistration the description has only two entries, one of them "unregistered".
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_NE(gone.Find("unregistered"), nullptr);
}

// Recorded only for the sampled posts: those whose time since the Unix
// epoch, XOR their sequence number, is a multiple of 10 ms.
TEST_F(TaskQueueImplTest, SampledDelayedPostsRecordDelayAndQueueSize) {
  // The test is skipped when the platform has no high-resolution clock.
  if (!MonotonicTime::IsHighResolution()) GTEST_SKIP() << "no high-resolution clock";
  const char* const kDelay = "Scheduler.TaskQueueImpl.PostDelayedTaskDelay";
  const char* const kSize = "Scheduler.TaskQueueImpl.DelayedIncomingQueueSize";
  RefPtr<TaskQueue> queue = env_.MakeQueue();
  // A histogram that has never been recorded is absent, so it counts as zero and the before-values
  // still work.
  auto total = [](const char* name) {
    HistogramBase* histogram = StatisticsRecorder::FindHistogram(name);
    return histogram == nullptr ? int64_t{0} : histogram->SnapshotSamples()->TotalCount();
  };
  auto in_bucket_one = [] {
    HistogramBase* histogram =
        StatisticsRecorder::FindHistogram("Scheduler.TaskQueueImpl.DelayedIncomingQueueSize");
    return histogram == nullptr ? int64_t{0} : histogram->SnapshotSamples()->GetCount(1);
  };
  const int64_t delays_before = total(kDelay);
  const int64_t sizes_before = total(kSize);
  const int64_t ones_before = in_bucket_one();

  // Relative to the Unix epoch: sequence number 3 posted at `sampled` is
  // picked; 2 one microsecond later and 4 at `sampled` are not.
  const int64_t sampled = int64_t{70'000'000'000'000} ^ 3;
  const MonotonicTime at = internal::UnixEpochTicks() + Duration::FromMicroseconds(sampled);
  ASSERT_FALSE(internal::IsSampledDelayedPost(at + kUs, 2));
  ASSERT_TRUE(internal::IsSampledDelayedPost(at, 3));
  ASSERT_FALSE(internal::IsSampledDelayedPost(at, 4));

  // The first post in a fresh environment is numbered 2; posted at at + 1 µs it is not sampled and
  // records nothing.
  env_.clock.SetNow(at + kUs);
  queue->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}),
                                        50 * kMs);  // 2
  EXPECT_EQ(total(kDelay), delays_before);
  // Numbered 3 at `at`, this post is sampled. It adds one sample to each histogram, and the size
  // it records is 1 because task 2 was already waiting.
  env_.clock.SetNow(at);
  queue->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}),
                                        1500 * kMs);  // 3
  EXPECT_EQ(total(kDelay), delays_before + 1);
  EXPECT_EQ(total(kSize), sizes_before + 1);
  // One task waited before this push.
  EXPECT_EQ(in_bucket_one(), ones_before + 1);
  // Numbered 4 at the same time, this post is not sampled, so the delay total stays put.
  queue->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}),
                                        1500 * kMs);  // 4
  EXPECT_EQ(total(kDelay), delays_before + 1);
}

TEST(TaskQueueImplDeathTest, BadTimeKindTraps) {
  SequenceManagerTestEnv env;
  RefPtr<TaskQueue> queue = env.MakeQueue();
  TaskQueueImpl* impl = queue->GetTaskQueueImplForTesting();
  // The request skips the poster and has its time kind forced to 2 through a cast; PostTask traps
  // on it.
  EXPECT_TRAP({
    TaskPostRequest request =
        TaskPostRequest::WithDelay(BindOnce([] {}), FROM_HERE, true, 0, Duration(), nullptr);
    request.time_kind = static_cast<TaskPostRequest::TimeKind>(2);
    impl->PostTask(std::move(request));
  });
}

TEST(TaskQueueImplDeathTest, ImmediatePostWithoutCallbackTraps) {
  SequenceManagerTestEnv env;
  RefPtr<TaskQueue> queue = env.MakeQueue();
  // An immediate post with an empty callback traps right at the post.
  EXPECT_TRAP(queue->task_runner()->PostTask(FROM_HERE, OnceClosure()));
}

TEST(TaskQueueImplDeathTest, DelayedTaskWithoutCallbackTrapsWhenMoved) {
  SequenceManagerTestEnv env;
  RefPtr<TaskQueue> queue = env.MakeQueue();
  // A delayed post with an empty callback is accepted; the trap comes only once it is due and the
  // controller takes it.
  queue->task_runner()->PostDelayedTask(FROM_HERE, OnceClosure(), kMs);
  env.clock.Advance(kMs);
  EXPECT_TRAP(env.controller->RunNextTask());
}

}  // namespace
}  // namespace base::sequence_manager
