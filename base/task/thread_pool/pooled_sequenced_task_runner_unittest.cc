/*
 * Tests the pooled sequenced task runner against a recording delegate that stores posts and
 * priority updates instead of running anything. Refused posts must destroy their task on each of
 * three refusal paths. Accepted posts must reach the delegate with the runner's sequence, the post
 * location, a queue time taken during the call, the process-wide leeway and increasing task
 * numbers. `RunsTasksInCurrentSequence` must be true only while one of the runner's own tasks
 * runs. The last test plays the worker by hand: it pushes the recorded task into its sequence,
 * admits the sequence through a `TaskTracker` and runs it.
 */
#include "base/task/thread_pool/pooled_sequenced_task_runner.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool/pooled_task_runner_test_delegate.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/task_tracker.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::DestructionCounter;
using test::RecordingPooledTaskRunnerDelegate;
using test::ScopedActivePooledTaskRunnerDelegate;

// Best effort with block-shutdown; the second test checks that the runner's sequence carries
// exactly these two traits.
const TaskOptions kOptions(TaskPriority::kBestEffort, ShutdownBehavior::kBlockShutdown);

// The ways to post to the runner; each must refuse the same way.
enum class PostKind { kDelayed, kNonNestable, kAt };

// Sends `task` through the posting method that `kind` names, always with a zero delay or a null
// run time, so that the three kinds differ only in the entry point. The `false` at the end is
// reached only for a value outside the enum.
bool Post(PooledSequencedTaskRunner& runner, PostKind kind, OnceClosure task) {
  switch (kind) {
    case PostKind::kDelayed:
      return runner.PostDelayedTask(FROM_HERE, std::move(task), Duration());
    case PostKind::kNonNestable:
      return runner.PostNonNestableDelayedTask(FROM_HERE, std::move(task), Duration());
    case PostKind::kAt:
      return runner.PostDelayedTaskAt(FROM_HERE, std::move(task), MonotonicTime(),
                                      DelayMode::kLateLeeway);
  }
  return false;
}

// Posts a task that owns a counter; returns whether the post succeeded and
// leaves in `*destroyed` how often the counter died by then.
bool PostCountedTask(PooledSequencedTaskRunner& runner, PostKind kind, int* destroyed) {
  // The counter is bound as the callback's argument, so destroying the unrun callback destroys the
  // counter and bumps `*destroyed`.
  return Post(runner, kind,
              BindOnce([](std::unique_ptr<DestructionCounter>) {},
                       std::make_unique<DestructionCounter>(destroyed)));
}

// For each posting kind, three refusals in turn: no delegate is active, another delegate is
// active, and the runner's own delegate is active but refuses. `destroyed` is reset only per kind,
// so it must read 1, 2 and 3 after the three refusals.
TEST(PooledSequencedTaskRunnerTest, RefusedPostsDestroyTheTask) {
  RecordingPooledTaskRunnerDelegate mine;
  RecordingPooledTaskRunnerDelegate other;
  RefPtr<PooledSequencedTaskRunner> runner =
      MakeRefCounted<PooledSequencedTaskRunner>(kOptions, &mine);
  for (PostKind kind : {PostKind::kDelayed, PostKind::kNonNestable, PostKind::kAt}) {
    SCOPED_TRACE(static_cast<int>(kind));
    int destroyed = 0;
    // No pool is active.
    EXPECT_FALSE(PostCountedTask(*runner, kind, &destroyed));
    EXPECT_EQ(destroyed, 1);
    {
      // Another pool is active: this runner's delegate is stale.
      ScopedActivePooledTaskRunnerDelegate active(&other);
      EXPECT_FALSE(PostCountedTask(*runner, kind, &destroyed));
      EXPECT_EQ(destroyed, 2);
    }
    {
      // The delegate itself refuses.
      ScopedActivePooledTaskRunnerDelegate active(&mine);
      // Turned back on below, so the next kind again starts with an accepting delegate and only
      // the missing or foreign activation refuses.
      mine.accept_posts = false;
      EXPECT_FALSE(PostCountedTask(*runner, kind, &destroyed));
      EXPECT_EQ(destroyed, 3);
      mine.accept_posts = true;
    }
  }
  // Refused posts must leave no trace in either delegate.
  EXPECT_TRUE(mine.posts.empty());
  EXPECT_TRUE(other.posts.empty());
}

TEST(PooledSequencedTaskRunnerTest, PostsReachTheDelegateWithTheRunnersSequence) {
  RecordingPooledTaskRunnerDelegate delegate;
  ScopedActivePooledTaskRunnerDelegate active(&delegate);
  RefPtr<PooledSequencedTaskRunner> runner =
      MakeRefCounted<PooledSequencedTaskRunner>(kOptions, &delegate);
  // The queue time is taken inside the post call, so it must fall between `before` and `after`.
  const MonotonicTime before = MonotonicTime::Now();
  const MonotonicTime run_at = before + Duration::FromSeconds(7);
  const CodeLocation here = FROM_HERE;
  int destroyed = 0;
  EXPECT_TRUE(runner->PostTask(here, BindOnce([](std::unique_ptr<DestructionCounter>) {},
                                              std::make_unique<DestructionCounter>(&destroyed))));
  // A 30 ms delay must come back as queue time plus 30 ms with the late-leeway policy, which the
  // delay-taking `PooledTask` constructor always sets.
  EXPECT_TRUE(runner->PostDelayedTask(here, BindOnce([] {}), Duration::FromMilliseconds(30)));
  EXPECT_TRUE(runner->PostDelayedTaskAt(here, BindOnce([] {}), run_at, DelayMode::kEarlyLeeway));
  const MonotonicTime after = MonotonicTime::Now();
  // Accepted tasks belong to the pool now.
  EXPECT_EQ(destroyed, 0);

  ASSERT_EQ(delegate.posts.size(), 3u);
  for (const auto& post : delegate.posts) {
    EXPECT_EQ(post.sequence.get(), runner->sequence());
    EXPECT_EQ(post.task.posted_from.line_number(), here.line_number());
    EXPECT_GE(post.task.queue_time, before);
    EXPECT_LE(post.task.queue_time, after);
    // All three tasks, even the immediate one, carry the 8 ms `GetTaskLeeway()`.
    EXPECT_EQ(post.task.leeway, GetTaskLeeway());
  }
  Sequence& sequence = *runner->sequence();
  EXPECT_EQ(sequence.mode(), WorkSourceMode::kSequenced);
  EXPECT_EQ(sequence.task_runner(), runner.get());
  EXPECT_EQ(sequence.priority(), TaskPriority::kBestEffort);
  EXPECT_EQ(sequence.shutdown_behavior(), ShutdownBehavior::kBlockShutdown);

  const PendingTask& immediate = delegate.posts[0].task;
  const PendingTask& delayed = delegate.posts[1].task;
  const PendingTask& at = delegate.posts[2].task;
  // `PostTask` posts with no delay, and a zero delay gives a null run time, which marks the task
  // immediate.
  EXPECT_TRUE(immediate.delayed_run_time.is_null());
  EXPECT_EQ(delayed.delayed_run_time, delayed.queue_time + Duration::FromMilliseconds(30));
  EXPECT_EQ(delayed.delay_policy, DelayMode::kLateLeeway);
  EXPECT_EQ(at.delayed_run_time, run_at);
  EXPECT_EQ(at.delay_policy, DelayMode::kEarlyLeeway);
  // Numbers come from one process-wide counter that only grows, so posting order shows in
  // `sequence_num`.
  EXPECT_LT(immediate.sequence_num, delayed.sequence_num);
  EXPECT_LT(delayed.sequence_num, at.sequence_num);
}

TEST(PooledSequencedTaskRunnerTest, UpdatePriorityReachesTheDelegate) {
  RecordingPooledTaskRunnerDelegate delegate;
  ScopedActivePooledTaskRunnerDelegate active(&delegate);
  RefPtr<PooledSequencedTaskRunner> runner =
      MakeRefCounted<PooledSequencedTaskRunner>(kOptions, &delegate);
  runner->UpdatePriority(TaskPriority::kBlocking);
  ASSERT_EQ(delegate.priority_updates.size(), 1u);
  EXPECT_EQ(delegate.priority_updates[0].sequence.get(), runner->sequence());
  EXPECT_EQ(delegate.priority_updates[0].priority, TaskPriority::kBlocking);
}

TEST(PooledSequencedTaskRunnerTest, RunsTasksInCurrentSequenceOnlyInsideItsTasks) {
  RecordingPooledTaskRunnerDelegate delegate;
  ScopedActivePooledTaskRunnerDelegate active(&delegate);
  RefPtr<PooledSequencedTaskRunner> runner =
      MakeRefCounted<PooledSequencedTaskRunner>(kOptions, &delegate);
  RefPtr<PooledSequencedTaskRunner> neighbour =
      MakeRefCounted<PooledSequencedTaskRunner>(kOptions, &delegate);

  struct Seen {
    bool own = false;
    // Starts true so that the check below passes only if the task really ran and wrote false here.
    bool neighbour = true;
    SequencedTaskRunner* current = nullptr;
  } seen;
  ASSERT_TRUE(runner->PostTask(
      FROM_HERE,
      BindOnce(
          [](PooledSequencedTaskRunner* runner, PooledSequencedTaskRunner* neighbour, Seen* seen) {
            seen->own = runner->RunsTasksInCurrentSequence();
            seen->neighbour = neighbour->RunsTasksInCurrentSequence();
            seen->current = GetCurrentSequenceTaskRunner().get();
          },
          runner.get(), neighbour.get(), &seen)));
  // Outside any task the runner's sequence is not current.
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());

  // Run the posted task the way a worker does.
  ASSERT_EQ(delegate.posts.size(), 1u);
  // A worker's steps: queue the task in the sequence (a null transaction makes the sequence take
  // its own lock), admit the sequence, mark it running, then run the next task.
  RecordingPooledTaskRunnerDelegate::Post post = std::move(delegate.posts[0]);
  post.sequence->PushImmediateTask(std::move(post.task), nullptr);
  TaskTracker tracker;
  AdmittedSource source = tracker.AdmitSource(post.sequence);
  source.BeforeRunTask();
  source = tracker.RunNextFromSource(std::move(source));

  EXPECT_TRUE(seen.own);
  EXPECT_FALSE(seen.neighbour);
  EXPECT_EQ(seen.current, runner.get());
  // Once the task has returned, the sequence is no longer current.
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
}

}  // namespace
}  // namespace base
