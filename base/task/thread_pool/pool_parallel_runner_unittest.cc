/*
 * Tests PoolParallelRunner against a recording delegate. Refused posts (no delegate active,
 * another delegate active, or a delegate declining posts) destroy the task and record nothing.
 * Accepted posts each carry a distinct parallel sequence with the runner's options and no leeway.
 */
#include "base/task/thread_pool/pool_parallel_runner.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/thread_pool/pooled_task_runner_test_delegate.h"
#include "base/task/thread_pool/sequence.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::DestructionCounter;
using test::RecordingPooledTaskRunnerDelegate;
using test::ScopedActivePooledTaskRunnerDelegate;

const TaskOptions kOptions(TaskPriority::kBlocking, ShutdownBehavior::kRunIfNotShuttingDown);

// The bound DestructionCounter adds one to `destroyed` when the closure is destroyed.
OnceClosure CountedTask(int* destroyed) {
  return BindOnce([](std::unique_ptr<DestructionCounter>) {},
                  std::make_unique<DestructionCounter>(destroyed));
}

TEST(PoolParallelRunnerTest, RefusedPostsDestroyTheTask) {
  RecordingPooledTaskRunnerDelegate mine;
  RecordingPooledTaskRunnerDelegate other;
  RefPtr<PoolParallelRunner> runner = MakeRefCounted<PoolParallelRunner>(kOptions, &mine);
  int destroyed = 0;
  // No delegate is active yet, so the delegate check fails.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, CountedTask(&destroyed)));
  EXPECT_EQ(destroyed, 1);
  {
    ScopedActivePooledTaskRunnerDelegate active(&other);
    EXPECT_FALSE(runner->PostTask(FROM_HERE, CountedTask(&destroyed)));
    EXPECT_EQ(destroyed, 2);
  }
  {
    ScopedActivePooledTaskRunnerDelegate active(&mine);
    // The delegate is active but declines, so the refusal comes from PostTaskWithSequence itself.
    mine.accept_posts = false;
    EXPECT_FALSE(runner->PostTask(FROM_HERE, CountedTask(&destroyed)));
    EXPECT_EQ(destroyed, 3);
  }
  EXPECT_TRUE(mine.posts.empty());
  EXPECT_TRUE(other.posts.empty());
}

TEST(PoolParallelRunnerTest, EachPostGetsASequenceOfItsOwn) {
  RecordingPooledTaskRunnerDelegate delegate;
  ScopedActivePooledTaskRunnerDelegate active(&delegate);
  RefPtr<PoolParallelRunner> runner = MakeRefCounted<PoolParallelRunner>(kOptions, &delegate);
  int destroyed = 0;
  EXPECT_TRUE(runner->PostTask(FROM_HERE, CountedTask(&destroyed)));
  EXPECT_TRUE(runner->PostDelayedTask(FROM_HERE, BindOnce([] {}), Duration::FromMilliseconds(20)));
  // Accepted closures stay in the recording delegate, so none is destroyed yet.
  EXPECT_EQ(destroyed, 0);

  ASSERT_EQ(delegate.posts.size(), 2u);
  EXPECT_NE(delegate.posts[0].sequence.get(), delegate.posts[1].sequence.get());
  for (const auto& post : delegate.posts) {
    const Sequence& sequence = *post.sequence;
    EXPECT_EQ(sequence.mode(), WorkSourceMode::kParallel);
    EXPECT_EQ(sequence.task_runner(), runner.get());
    EXPECT_EQ(sequence.priority(), TaskPriority::kBlocking);
    EXPECT_EQ(sequence.shutdown_behavior(), ShutdownBehavior::kRunIfNotShuttingDown);
    // Unlike the sequenced runner's, parallel tasks get no leeway.
    EXPECT_EQ(post.task.leeway, Duration());
  }
  EXPECT_TRUE(delegate.posts[0].task.delayed_run_time.is_null());
  // The delayed post runs 20 ms after its queue time; the immediate one has no run time.
  EXPECT_EQ(delegate.posts[1].task.delayed_run_time,
            delegate.posts[1].task.queue_time + Duration::FromMilliseconds(20));
  // Task numbers grow with posting order even across separate sequences.
  EXPECT_LT(delegate.posts[0].task.sequence_num, delegate.posts[1].task.sequence_num);
}

}  // namespace
}  // namespace base
