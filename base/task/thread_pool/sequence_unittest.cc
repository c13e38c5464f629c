/*
 * Exercises Sequence only through its public calls, with null transactions. It checks the
 * immediate ring's order as it grows, wraps and shrinks, the delayed heap's order, and how
 * TakeTask picks between the two queues. It also checks the ready time and sort key, where
 * BeforeRequeue places the sequence, and when the feeding runner's reference is taken and dropped.
 * Tasks carry their test id in sequence_num, which also breaks ties in the delayed heap. Clear is
 * checked for handing back one task whose running or destruction frees every queued task.
 */
#include "base/task/thread_pool/sequence.h"

#include <memory>
#include <vector>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_handle.h"
#include "base/task/task_runner.h"
#include "base/test/task_test_helpers.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A runner that only counts references.
using CountingRunner = test::IdleSequencedTaskRunner;
using test::DestructionCounter;

// Offsets from the default MonotonicTime, so test times compare as plain milliseconds.
MonotonicTime At(int64_t ms) { return MonotonicTime() + Duration::FromMilliseconds(ms); }

// An immediate task tagged with `id`, queued at `queue_ms`.
PendingTask Immediate(int32_t id, int64_t queue_ms = 0) {
  PendingTask task(FROM_HERE, BindOnce([] {}), At(queue_ms));
  task.sequence_num = id;
  return task;
}

// A delayed task tagged with `id`, due at `run_ms` with no leeway.
PendingTask Delayed(int32_t id, int64_t run_ms, int64_t queue_ms = 0) {
  PendingTask task(FROM_HERE, BindOnce([] {}), At(queue_ms), At(run_ms));
  // For delayed tasks this number also breaks ties between equal run times.
  task.sequence_num = id;
  return task;
}

RefPtr<Sequence> MakeSequence(TaskRunner* runner = nullptr) {
  return MakeRefCounted<Sequence>(
      TaskOptions(TaskPriority::kVisible, ShutdownBehavior::kSkipWhenShuttingDown), runner,
      WorkSourceMode::kSequenced);
}

TEST(SequenceTest, ImmediateTasksComeOutInOrderAcrossGrowthAndWrap) {
  RefPtr<Sequence> sequence = MakeSequence();
  int32_t next_in = 0;
  int32_t next_out = 0;
  // Interleave pushes and pops so that begin wraps and the ring grows while
  // wrapped.
  for (int round = 0; round < 6; ++round) {
    // Each round adds a net two tasks, so 2, 4, ..., 12 remain after the rounds, with 30 pushed in
    // all. The three pops per round keep moving begin forward past the ring's end.
    for (int i = 0; i < 5; ++i) sequence->PushImmediateTask(Immediate(next_in++), nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sequence->TakeTask(nullptr).sequence_num, next_out++);
  }
  while (sequence->immediate_size() > 0) {
    EXPECT_EQ(sequence->TakeTask(nullptr).sequence_num, next_out++);
  }
  EXPECT_EQ(next_out, next_in);
}

TEST(SequenceTest, RingShrinksOnceHalfFree) {
  RefPtr<Sequence> sequence = MakeSequence();
  for (int32_t i = 0; i < 7; ++i) sequence->PushImmediateTask(Immediate(i), nullptr);
  // Seven tasks need eight slots, since one slot always stays free to tell a full ring from an
  // empty one.
  ASSERT_EQ(sequence->ring_slot_count(), 8u);
  // {size after the pop, slots after the pop}: at 3 tasks 4 of 7 usable
  // slots are free, so the ring drops to 3 + 1 slots; 4 slots never shrink.
  const struct {
    size_t size;
    size_t slots;
  } kSteps[] = {{6, 8}, {5, 8}, {4, 8}, {3, 4}, {2, 4}, {1, 4}, {0, 4}};
  int32_t expected = 0;
  for (const auto& step : kSteps) {
    EXPECT_EQ(sequence->TakeTask(nullptr).sequence_num, expected++);
    EXPECT_EQ(sequence->immediate_size(), step.size);
    EXPECT_EQ(sequence->ring_slot_count(), step.slots) << "size " << step.size;
  }
}

TEST(SequenceTest, LargeRingShrinksToSizePlusAQuarter) {
  RefPtr<Sequence> sequence = MakeSequence();
  for (int32_t i = 0; i < 30; ++i) sequence->PushImmediateTask(Immediate(i), nullptr);
  // Thirty tasks plus the free slot fit in 32 slots.
  ASSERT_EQ(sequence->ring_slot_count(), 32u);
  int32_t expected = 0;
  // The first shrink comes at 15 tasks, when the 16 free usable slots outnumber the tasks held; at
  // 16 tasks only 15 of the 31 are free.
  while (sequence->immediate_size() > 15) {
    EXPECT_EQ(sequence->TakeTask(nullptr).sequence_num, expected++);
  }
  // 15 tasks, 16 free: capacity 15 + 3, plus the free slot.
  EXPECT_EQ(sequence->ring_slot_count(), 19u);
  while (sequence->immediate_size() > 0) {
    EXPECT_EQ(sequence->TakeTask(nullptr).sequence_num, expected++);
  }
  EXPECT_EQ(expected, 30);
}

TEST(SequenceTest, DelayedTasksComeOutByLatestRunTimeThenSequenceNumber) {
  RefPtr<Sequence> sequence = MakeSequence();
  const struct {
    int32_t id;
    int64_t run_ms;
  } kTasks[] = {{5, 50}, {1, 10}, {9, 30}, {3, 30}, {7, 20}, {2, 40}, {4, 10}, {8, 60}};
  // Pushed out of order so the heap must reorder them.
  for (const auto& task : kTasks) sequence->PushDelayedTask(Delayed(task.id, task.run_ms), nullptr);
  // Run times are 10, 10, 20, 30, 30, 40, 50, 60; at 10 the smaller id 1 precedes 4, and at 30 id
  // 3 precedes 9.
  const int32_t kExpected[] = {1, 4, 7, 3, 9, 2, 5, 8};
  for (int32_t id : kExpected) EXPECT_EQ(sequence->TakeTask(nullptr).sequence_num, id);
  EXPECT_EQ(sequence->delayed_size(), 0u);
}

TEST(SequenceTest, ImmediateWinsTiesAgainstDelayed) {
  RefPtr<Sequence> sequence = MakeSequence();
  sequence->PushDelayedTask(Delayed(100, 20), nullptr);
  sequence->PushImmediateTask(Immediate(1, 10), nullptr);
  sequence->PushImmediateTask(Immediate(2, 20), nullptr);
  sequence->PushImmediateTask(Immediate(3, 30), nullptr);
  // Queued before, at the same time as, and after the delayed task's due
  // time: only the later one yields to it.
  EXPECT_EQ(sequence->TakeTask(nullptr).sequence_num, 1);
  EXPECT_EQ(sequence->TakeTask(nullptr).sequence_num, 2);
  // The delayed task, due at 20, now beats the front task queued at 30.
  EXPECT_EQ(sequence->TakeTask(nullptr).sequence_num, 100);
  EXPECT_EQ(sequence->TakeTask(nullptr).sequence_num, 3);
}

TEST(SequenceTest, ReadyTimeFollowsTheEarlierQueue) {
  RefPtr<Sequence> sequence = MakeSequence();
  sequence->PushDelayedTask(Delayed(100, 40), nullptr);
  // With only a delayed task, the ready time is its run time.
  EXPECT_EQ(sequence->SortKeyOf().ready_time, At(40));
  sequence->PushImmediateTask(Immediate(1, 30), nullptr);
  // The immediate front, queued at 30, is earlier than the delayed due time, so it sets the key.
  EXPECT_EQ(sequence->DelayedOrderKey(), At(30));
  sequence->PushImmediateTask(Immediate(2, 50), nullptr);
  sequence->TakeTask(nullptr);
  // Front queued at 50, delayed due at 40.
  EXPECT_EQ(sequence->DelayedOrderKey(), At(40));
  EXPECT_EQ(sequence->SortKeyOf().priority, TaskPriority::kVisible);
  // No worker has taken the sequence through BeforeRunTask, so the count is zero.
  EXPECT_EQ(sequence->SortKeyOf().worker_count, 0);
}

TEST(SequenceTest, BeforeRequeuePlacesTheSequence) {
  RefPtr<Sequence> sequence = MakeSequence();
  sequence->PushDelayedTask(Delayed(1, 100), nullptr);
  // Due at 100 and not yet ready at 50, so the sequence waits in the delayed queue and the caller
  // gets false.
  EXPECT_FALSE(sequence->BeforeRequeue(At(50), nullptr));
  EXPECT_EQ(sequence->placement(), Sequence::Placement::kDelayedQueue);
  // A due time equal to now counts as ready.
  EXPECT_TRUE(sequence->BeforeRequeue(At(100), nullptr));
  EXPECT_EQ(sequence->placement(), Sequence::Placement::kImmediateQueue);

  RefPtr<Sequence> immediate = MakeSequence();
  immediate->PushImmediateTask(Immediate(1), nullptr);
  immediate->PushDelayedTask(Delayed(2, 100), nullptr);
  // Any immediate task makes the sequence ready, whatever the delayed one's due time.
  EXPECT_TRUE(immediate->BeforeRequeue(At(0), nullptr));
  EXPECT_EQ(immediate->placement(), Sequence::Placement::kImmediateQueue);
}

TEST(SequenceTest, CancelledDelayedTopIsReadyAtOnce) {
  struct Target {
    void Run() {}
  } target;
  auto factory = std::make_unique<WeakHandleFactory<Target>>(&target);
  RefPtr<Sequence> sequence = MakeSequence();
  PendingTask task(FROM_HERE, BindOnce(&Target::Run, factory->GetWeakHandle()), At(0), At(1000));
  sequence->PushDelayedTask(std::move(task), nullptr);
  EXPECT_FALSE(sequence->BeforeRequeue(At(0), nullptr));
  // Dropping the factory invalidates the bound weak handle, which cancels the delayed top;
  // BeforeRequeue then treats it as ready long before its run time.
  factory.reset();
  EXPECT_TRUE(sequence->BeforeRequeue(At(0), nullptr));
  EXPECT_EQ(sequence->placement(), Sequence::Placement::kImmediateQueue);
}

TEST(SequenceTest, RunnerReferenceLastsWhileTasksAreQueued) {
  RefPtr<CountingRunner> runner = MakeRefCounted<CountingRunner>();
  RefPtr<Sequence> sequence = MakeSequence(runner.get());
  // Constructing the sequence takes no reference on the runner.
  EXPECT_TRUE(runner->HasOneRef());
  // Only the push into an empty, unqueued sequence returns true and takes the reference.
  EXPECT_TRUE(sequence->PushImmediateTask(Immediate(1), nullptr));
  EXPECT_FALSE(sequence->PushImmediateTask(Immediate(2), nullptr));
  EXPECT_FALSE(runner->HasOneRef());

  // FreeConcurrency is 1, so one worker saturates the sequence.
  EXPECT_EQ(sequence->BeforeRunTask(), RunStatus::kAllowedSaturated);
  EXPECT_EQ(sequence->placement(), Sequence::Placement::kRunning);
  sequence->TakeTask(nullptr);
  // True while a task remains, so the caller requeues the sequence and the reference is kept.
  EXPECT_TRUE(sequence->DidProcessTask(nullptr));
  EXPECT_FALSE(runner->HasOneRef());
  sequence->TakeTask(nullptr);
  // With the last task gone, the sequence returns to kNotQueued and drops the runner reference.
  EXPECT_FALSE(sequence->DidProcessTask(nullptr));
  EXPECT_EQ(sequence->placement(), Sequence::Placement::kNotQueued);
  EXPECT_TRUE(runner->HasOneRef());
}

TEST(SequenceTest, ClearHandsTheTasksToADestroyerTask) {
  RefPtr<CountingRunner> runner = MakeRefCounted<CountingRunner>();
  // The queued tasks must die whether the destroyer task is run or just destroyed.
  for (bool run_it : {false, true}) {
    SCOPED_TRACE(run_it);
    RefPtr<Sequence> sequence = MakeSequence(runner.get());
    int destroyed = 0;
    for (int32_t i = 0; i < 3; ++i) {
      sequence->PushImmediateTask(
          PendingTask(FROM_HERE, BindOnce([](std::unique_ptr<DestructionCounter>) {},
                                          std::make_unique<DestructionCounter>(&destroyed))),
          nullptr);
      sequence->PushDelayedTask(
          PendingTask(FROM_HERE,
                      BindOnce([](std::unique_ptr<DestructionCounter>) {},
                               std::make_unique<DestructionCounter>(&destroyed)),
                      At(0), At(10 + i)),
          nullptr);
    }
    PendingTask destroyer = sequence->Clear(nullptr);
    // Clear moves the tasks into the destroyer rather than destroying them.
    EXPECT_EQ(destroyed, 0);
    // Clear on a sequence that is not running drops the runner reference at once.
    EXPECT_TRUE(runner->HasOneRef());
    EXPECT_EQ(sequence->immediate_size(), 0u);
    EXPECT_EQ(sequence->delayed_size(), 0u);
    EXPECT_STREQ(destroyer.posted_from.function_name(), "Clear");
    EXPECT_EQ(destroyer.posted_from.line_number(), 308);
    if (run_it) {
      std::move(destroyer.task).Run();
    } else {
      destroyer = PendingTask();
    }
    // Three immediate and three delayed tasks, each holding one counter.
    EXPECT_EQ(destroyed, 6);
  }
}

TEST(SequenceTest, ClearWhileRunningLeavesTheReferenceToDidProcessTask) {
  RefPtr<CountingRunner> runner = MakeRefCounted<CountingRunner>();
  RefPtr<Sequence> sequence = MakeSequence(runner.get());
  sequence->PushImmediateTask(Immediate(1), nullptr);
  sequence->PushImmediateTask(Immediate(2), nullptr);
  sequence->BeforeRunTask();
  PendingTask destroyer = sequence->Clear(nullptr);
  // While the sequence is running, Clear keeps the reference; DidProcessTask releases it as the
  // sequence ends empty.
  EXPECT_FALSE(runner->HasOneRef());
  EXPECT_FALSE(sequence->DidProcessTask(nullptr));
  EXPECT_TRUE(runner->HasOneRef());
}

}  // namespace
}  // namespace base
