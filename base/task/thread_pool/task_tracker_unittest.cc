#include "base/task/thread_pool/task_tracker.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_stamp.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/sequence.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class NullRunner : public SequencedTaskRunner {
 public:
  bool PostDelayedTask(const CodeLocation&, OnceClosure, Duration) override { return false; }
  bool PostNonNestableDelayedTask(const CodeLocation&, OnceClosure, Duration) override {
    return false;
  }
  bool RunsTasksInCurrentSequence() const override { return false; }
};

// Counts its own destruction.
struct DestructionCounter {
  explicit DestructionCounter(int* count) : count(count) {}
  ~DestructionCounter() { ++*count; }
  int* count;
};

RefPtr<Sequence> MakeSequence(ShutdownBehavior behavior, TaskRunner* runner = nullptr) {
  return MakeRefCounted<Sequence>(TaskOptions(TaskPriority::kVisible, behavior), runner,
                                  WorkSourceMode::kSequenced);
}

// Adds a task that counts its runs in `*runs` and its destruction in
// `*destroyed`.
void PushCountingTask(Sequence& sequence, int* runs, int* destroyed) {
  sequence.PushImmediateTask(
      PendingTask(FROM_HERE,
                  BindOnce([](int* runs, std::unique_ptr<DestructionCounter>) { ++*runs; }, runs,
                           std::make_unique<DestructionCounter>(destroyed))),
      nullptr);
}

// Takes the source the way a worker does and runs its next task.
AdmittedSource RunNext(TaskTracker& tracker, AdmittedSource source) {
  source.BeforeRunTask();
  return tracker.RunNextFromSource(std::move(source));
}

constexpr ShutdownBehavior kBehaviors[] = {ShutdownBehavior::kRunIfNotShuttingDown,
                                           ShutdownBehavior::kSkipWhenShuttingDown,
                                           ShutdownBehavior::kBlockShutdown};

TEST(TaskTrackerTest, RunsTasksAndRequeuesWhileWorkRemains) {
  for (ShutdownBehavior behavior : kBehaviors) {
    TaskTracker tracker;
    RefPtr<Sequence> sequence = MakeSequence(behavior);
    int runs = 0;
    int destroyed = 0;
    PushCountingTask(*sequence, &runs, &destroyed);
    PushCountingTask(*sequence, &runs, &destroyed);
    AdmittedSource source = tracker.AdmitSource(sequence);
    ASSERT_TRUE(source);
    source = RunNext(tracker, std::move(source));
    EXPECT_TRUE(source);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(destroyed, 1);
    source = RunNext(tracker, std::move(source));
    EXPECT_FALSE(source);
    EXPECT_EQ(runs, 2);
    tracker.StartShutdown();
    EXPECT_TRUE(tracker.ShutdownFinished());
  }
}

TEST(TaskTrackerTest, AdmissionAfterShutdownBegan) {
  const struct {
    ShutdownBehavior behavior;
    bool admitted;
  } kCases[] = {{ShutdownBehavior::kRunIfNotShuttingDown, false},
                {ShutdownBehavior::kSkipWhenShuttingDown, false},
                {ShutdownBehavior::kBlockShutdown, true}};
  for (const auto& test : kCases) {
    TaskTracker tracker;
    tracker.StartShutdown();
    EXPECT_TRUE(tracker.ShutdownBegun());
    RefPtr<Sequence> sequence = MakeSequence(test.behavior);
    AdmittedSource source = tracker.AdmitSource(sequence);
    EXPECT_EQ(static_cast<bool>(source), test.admitted);
    // A refused source keeps no reference from the tracker.
    if (!test.admitted) {
      EXPECT_TRUE(sequence->HasOneRef());
    }
  }
}

TEST(TaskTrackerTest, AfterShutdownOnlyBlockingTasksRun) {
  const struct {
    ShutdownBehavior behavior;
    int runs;
  } kCases[] = {{ShutdownBehavior::kRunIfNotShuttingDown, 0},
                {ShutdownBehavior::kSkipWhenShuttingDown, 0},
                {ShutdownBehavior::kBlockShutdown, 1}};
  for (const auto& test : kCases) {
    SCOPED_TRACE(static_cast<int>(test.behavior));
    RefPtr<NullRunner> runner = MakeRefCounted<NullRunner>();
    TaskTracker tracker;
    RefPtr<Sequence> sequence = MakeSequence(test.behavior, runner.get());
    int runs = 0;
    int destroyed = 0;
    PushCountingTask(*sequence, &runs, &destroyed);
    PushCountingTask(*sequence, &runs, &destroyed);
    AdmittedSource source = tracker.AdmitSource(sequence);
    tracker.StartShutdown();
    source = RunNext(tracker, std::move(source));
    EXPECT_EQ(runs, test.runs);
    if (test.runs == 0) {
      // Both tasks were cleared and destroyed unrun; nothing is left to queue.
      EXPECT_EQ(destroyed, 2);
      EXPECT_FALSE(source);
      EXPECT_TRUE(runner->HasOneRef());
    } else {
      EXPECT_EQ(destroyed, 1);
      EXPECT_TRUE(source);
    }
  }
}

TEST(TaskTrackerTest, BlockingSourceHoldsShutdownUntilRetired) {
  TaskTracker tracker;
  RefPtr<Sequence> sequence = MakeSequence(ShutdownBehavior::kBlockShutdown);
  int runs = 0;
  int destroyed = 0;
  PushCountingTask(*sequence, &runs, &destroyed);
  AdmittedSource source = tracker.AdmitSource(sequence);
  tracker.StartShutdown();
  EXPECT_FALSE(tracker.ShutdownFinished());
  source = RunNext(tracker, std::move(source));
  // The source was retired as the tracker let go of it.
  EXPECT_FALSE(source);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(tracker.ShutdownFinished());
}

TEST(TaskTrackerTest, SkippedTaskDoesNotReleaseAnotherBlockingItem) {
  TaskTracker tracker;
  RefPtr<Sequence> blocking = MakeSequence(ShutdownBehavior::kBlockShutdown);
  RefPtr<Sequence> skip = MakeSequence(ShutdownBehavior::kSkipWhenShuttingDown);
  int runs = 0;
  int destroyed = 0;
  PushCountingTask(*blocking, &runs, &destroyed);
  PushCountingTask(*skip, &runs, &destroyed);
  AdmittedSource blocking_source = tracker.AdmitSource(blocking);
  AdmittedSource skip_source = tracker.AdmitSource(skip);
  tracker.StartShutdown();

  // The skipped task never held a blocking item, so it must not give one
  // back: the blocking source still holds shutdown open.
  skip_source = RunNext(tracker, std::move(skip_source));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(tracker.ShutdownFinished());

  blocking_source = RunNext(tracker, std::move(blocking_source));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(tracker.ShutdownFinished());
}

TEST(TaskTrackerTest, RunningSkipTaskHoldsShutdownUntilItEnds) {
  TaskTracker tracker;
  RefPtr<Sequence> sequence = MakeSequence(ShutdownBehavior::kSkipWhenShuttingDown);
  bool finished_inside = true;
  sequence->PushImmediateTask(PendingTask(FROM_HERE, BindOnce(
                                                         [](TaskTracker* tracker, bool* finished) {
                                                           tracker->StartShutdown();
                                                           *finished = tracker->ShutdownFinished();
                                                         },
                                                         &tracker, &finished_inside)),
                              nullptr);
  AdmittedSource source = tracker.AdmitSource(sequence);
  source = RunNext(tracker, std::move(source));
  EXPECT_FALSE(finished_inside);
  EXPECT_TRUE(tracker.ShutdownFinished());
}

TEST(TaskTrackerTest, TaskRunsInsideItsSourcesScopes) {
  RefPtr<NullRunner> runner = MakeRefCounted<NullRunner>();
  TaskTracker tracker;
  RefPtr<Sequence> sequence = MakeSequence(ShutdownBehavior::kBlockShutdown, runner.get());
  SequenceStamp seen_stamp;
  SequencedTaskRunner* seen_runner = nullptr;
  sequence->PushImmediateTask(
      PendingTask(FROM_HERE, BindOnce(
                                 [](SequenceStamp* stamp, SequencedTaskRunner** runner) {
                                   *stamp = SequenceStamp::GetForCurrentThread();
                                   *runner = GetCurrentSequenceTaskRunner().get();
                                 },
                                 &seen_stamp, &seen_runner)),
      nullptr);
  AdmittedSource source = tracker.AdmitSource(sequence);
  source = RunNext(tracker, std::move(source));
  EXPECT_EQ(seen_stamp, sequence->stamp());
  EXPECT_EQ(seen_runner, runner.get());
  EXPECT_FALSE(SequenceStamp::GetForCurrentThread().IsValid());
}

TEST(TaskTrackerTest, ShutdownWaitEndsWhenABlockingTaskOnAnotherThreadEnds) {
  TaskTracker tracker;
  RefPtr<Sequence> sequence = MakeSequence(ShutdownBehavior::kBlockShutdown);
  WaitableEvent task_started;
  WaitableEvent release_task;
  std::atomic<bool> task_done{false};
  sequence->PushImmediateTask(
      PendingTask(FROM_HERE,
                  BindOnce(
                      [](WaitableEvent* started, WaitableEvent* release, std::atomic<bool>* done) {
                        started->Signal();
                        release->Wait();
                        done->store(true);
                      },
                      &task_started, &release_task, &task_done)),
      nullptr);
  AdmittedSource source = tracker.AdmitSource(sequence);
  std::thread worker([&tracker, &source] { source = RunNext(tracker, std::move(source)); });
  task_started.Wait();
  tracker.StartShutdown();
  EXPECT_FALSE(tracker.ShutdownFinished());
  release_task.Signal();
  tracker.WaitForShutdown();
  // The event fires only once the task has ended and its source retired.
  EXPECT_TRUE(task_done.load());
  worker.join();
  EXPECT_FALSE(source);
}

TEST(TaskTrackerTest, FlushCallbacksRunWhenTheLastSourceRetires) {
  TaskTracker tracker;
  int flushed = 0;
  tracker.FlushAsync(BindOnce([](int* flushed) { ++*flushed; }, &flushed));
  EXPECT_EQ(flushed, 1);

  RefPtr<Sequence> first = MakeSequence(ShutdownBehavior::kSkipWhenShuttingDown);
  RefPtr<Sequence> second = MakeSequence(ShutdownBehavior::kBlockShutdown);
  AdmittedSource first_source = tracker.AdmitSource(first);
  AdmittedSource second_source = tracker.AdmitSource(second);
  tracker.FlushAsync(BindOnce([](int* flushed) { ++*flushed; }, &flushed));
  tracker.FlushAsync(BindOnce([](int* flushed) { ++*flushed; }, &flushed));
  first_source = AdmittedSource();
  EXPECT_EQ(flushed, 1);
  second_source = AdmittedSource();
  EXPECT_EQ(flushed, 3);
  tracker.Flush();
}

TEST(TaskTrackerTest, MayRunPriority) {
  const struct {
    TaskTracker::CanRunPolicy policy;
    bool best_effort;
    bool others;
  } kCases[] = {{TaskTracker::CanRunPolicy::kAll, true, true},
                {TaskTracker::CanRunPolicy::kForegroundOnly, false, true},
                {TaskTracker::CanRunPolicy::kNone, false, false}};
  for (const auto& test : kCases) {
    TaskTracker tracker;
    tracker.SetCanRunPolicy(test.policy);
    EXPECT_EQ(tracker.MayRunPriority(TaskPriority::kBestEffort), test.best_effort);
    EXPECT_EQ(tracker.MayRunPriority(TaskPriority::kVisible), test.others);
    EXPECT_EQ(tracker.MayRunPriority(TaskPriority::kBlocking), test.others);
  }
}

}  // namespace
}  // namespace base
