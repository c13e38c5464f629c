/*
 * Checks how an affinity checker judges callers: by thread when bound outside a sequence, by
 * sequence and current runner when bound inside one, and by thread id alone once the thread's slot
 * values are torn down.
 */
#include "base/threading/thread_affinity_checker.h"

#include <optional>
#include <thread>

#include "base/memory/ref_ptr.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_stamp.h"
#include "base/task/task_runner.h"
#include "base/test/task_test_helpers.h"
#include "base/threading/thread_local_slot.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A runner that only needs to exist.
using IdleRunner = test::IdleSingleThreadTaskRunner;

TEST(ThreadAffinityCheckerTest, BoundToTheConstructingThread) {
  ThreadAffinityChecker checker;
  EXPECT_TRUE(checker.IsOnBoundThread());
  bool on_other = true;
  // Another thread has its own id and is not in the bound task, so it fails.
  std::thread([&] { on_other = checker.IsOnBoundThread(); }).join();
  EXPECT_FALSE(on_other);
  EXPECT_TRUE(checker.IsOnBoundThread());
}

TEST(ThreadAffinityCheckerTest, BoundInsideASequence) {
  const SequenceStamp sequence = SequenceStamp::Create();
  std::optional<TaskScope> task(std::in_place, sequence);
  ThreadAffinityChecker checker;
  // The binding task passes whatever else holds.
  EXPECT_TRUE(checker.IsOnBoundThread());
  task.reset();
  // Outside the sequence.
  EXPECT_FALSE(checker.IsOnBoundThread());
  // A later task of the sequence, on a thread without a current runner.
  task.emplace(sequence);
  // The sequence matches, but there is no current single-thread runner, so the sequence branch
  // returns false.
  EXPECT_FALSE(checker.IsOnBoundThread());
  {
    CurrentThreadTaskRunnerScope runner(MakeRefCounted<IdleRunner>());
    // With a runner, the sequence matches and so does the bound thread id.
    EXPECT_TRUE(checker.IsOnBoundThread());
    bool on_other = true;
    std::thread([&] {
      TaskScope other_task(sequence);
      CurrentThreadTaskRunnerScope other_runner(MakeRefCounted<IdleRunner>());
      // The sequence matches and a runner exists, yet the thread id differs, so the result is
      // false.
      on_other = checker.IsOnBoundThread();
    }).join();
    EXPECT_FALSE(on_other);
  }
  // Another sequence.
  task.emplace(SequenceStamp::Create());
  CurrentThreadTaskRunnerScope runner(MakeRefCounted<IdleRunner>());
  EXPECT_FALSE(checker.IsOnBoundThread());
}

TEST(ThreadAffinityCheckerTest, EndingThreadIsJudgedByItsIdAlone) {
  const SequenceStamp sequence = SequenceStamp::Create();
  std::optional<ThreadAffinityChecker> checker;
  bool own_after_teardown = false;
  std::thread([&] {
    {
      TaskScope task(sequence);
      checker.emplace();
    }
    int value = 0;
    ThreadLocalSlot slot;
    slot.Set(&value);
    // Destroying the live vector leaves this thread torn down, so IsOnBoundThread reads no stamps
    // and compares thread ids only.
    internal::DestroyThreadLocalValuesOfCurrentThread();
    // Outside the binding sequence, yet its own thread.
    own_after_teardown = checker->IsOnBoundThread();
    // Free touches only the shared slot table, so it still works after teardown.
    slot.Free();
  }).join();
  EXPECT_TRUE(own_after_teardown);
  // The main thread's id differs from the bound one.
  EXPECT_FALSE(checker->IsOnBoundThread());
}

}  // namespace
}  // namespace base
