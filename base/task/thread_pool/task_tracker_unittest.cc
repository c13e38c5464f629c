/*
 * Exercises TaskTracker the way a pool worker drives it. A Sequence gets tasks, and AdmitSource
 * registers it and returns an AdmittedSource. RunNext then calls BeforeRunTask and
 * RunNextFromSource, which hands the source back while it has work and returns an empty one once
 * the source is retired. The tests check which behaviours are admitted and run after
 * StartShutdown, when ShutdownFinished and WaitForShutdown see blocking work end, and when
 * FlushAsync callbacks fire. Others check what a running task sees of its thread, the CanRunPolicy
 * table and the begin/end trace events of a run. Each case builds its own tracker.
 */
#include "base/task/thread_pool/task_tracker.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_stamp.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/sequence.h"
#include "base/test/task_test_helpers.h"
#include "base/trace_event/trace_event.h"
#include "base/trace_event/trace_recorder_for_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using NullRunner = test::IdleSequencedTaskRunner;
using NullThreadRunner = test::IdleSingleThreadTaskRunner;
using test::DestructionCounter;

// Every sequence built here has kVisible priority and kSequenced mode; only the behaviour and the
// optional runner vary, and by default no runner is given.
RefPtr<Sequence> MakeSequence(ShutdownBehavior behavior, TaskRunner* runner = nullptr) {
  return MakeRefCounted<Sequence>(TaskOptions(TaskPriority::kVisible, behavior), runner,
                                  WorkSourceMode::kSequenced);
}

// Adds a task that counts its runs in `*runs` and its destruction in
// `*destroyed`.
void PushCountingTask(Sequence& sequence, int* runs, int* destroyed) {
  // The DestructionCounter is bound into the callback, so `*destroyed` rises whenever the callback
  // is destroyed, whether after a run or when the task is dropped unrun; comparing it with `*runs`
  // tells the two apart.
  sequence.PushImmediateTask(
      PendingTask(FROM_HERE,
                  BindOnce([](int* runs, std::unique_ptr<DestructionCounter>) { ++*runs; }, runs,
                           std::make_unique<DestructionCounter>(destroyed))),
      nullptr);
}

// Takes the source the way a worker does and runs its next task.
AdmittedSource RunNext(TaskTracker& tracker, AdmittedSource source) {
  // Same order as a worker: BeforeRunTask first, then RunNextFromSource takes the registration and
  // returns it again only if the source still has work to queue.
  source.BeforeRunTask();
  return tracker.RunNextFromSource(std::move(source));
}

// All three ShutdownBehavior values, so loops over this array cover every behaviour.
constexpr ShutdownBehavior kBehaviors[] = {ShutdownBehavior::kRunIfNotShuttingDown,
                                           ShutdownBehavior::kSkipWhenShuttingDown,
                                           ShutdownBehavior::kBlockShutdown};

// Two tasks are queued: after the first run one remains, so the source comes back non-empty; after
// the second it is empty and retired. With nothing admitted, even kBlockShutdown leaves shutdown
// nothing to wait for.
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
    // The callback and its counter are destroyed right after the run, not when the sequence goes
    // away.
    EXPECT_EQ(destroyed, 1);
    source = RunNext(tracker, std::move(source));
    EXPECT_FALSE(source);
    EXPECT_EQ(runs, 2);
    tracker.StartShutdown();
    EXPECT_TRUE(tracker.ShutdownFinished());
  }
}

// Once shutdown has begun, only a kBlockShutdown source is admitted; the table gives the expected
// result for each behaviour.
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

// Shutdown starts between admission and the run. For the two non-blocking behaviours the run drops
// every queued task, so runs stays 0 and destroyed reaches 2. kBlockShutdown runs one task and
// returns the source for the second.
TEST(TaskTrackerTest, AfterShutdownOnlyBlockingTasksRun) {
  const struct {
    ShutdownBehavior behavior;
    int runs;
  } kCases[] = {{ShutdownBehavior::kRunIfNotShuttingDown, 0},
                {ShutdownBehavior::kSkipWhenShuttingDown, 0},
                {ShutdownBehavior::kBlockShutdown, 1}};
  for (const auto& test : kCases) {
    // Tags any failure with the behaviour's numeric value.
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
      // After the clear, only the test still holds a reference to the runner.
      EXPECT_TRUE(runner->HasOneRef());
    } else {
      EXPECT_EQ(destroyed, 1);
      EXPECT_TRUE(source);
    }
  }
}

// Admitting a blocking source holds shutdown open before any task runs; it is released only when
// the run retires the source.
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
  // The skip-behaviour task was dropped: it was destroyed without running.
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(tracker.ShutdownFinished());

  blocking_source = RunNext(tracker, std::move(blocking_source));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(tracker.ShutdownFinished());
}

// The task starts shutdown from inside its own run. finished_inside starts true, so the
// EXPECT_FALSE below fails if the task never ran.
TEST(TaskTrackerTest, RunningSkipTaskHoldsShutdownUntilItEnds) {
  TaskTracker tracker;
  RefPtr<Sequence> sequence = MakeSequence(ShutdownBehavior::kSkipWhenShuttingDown);
  bool finished_inside = true;
  sequence->PushImmediateTask(PendingTask(FROM_HERE, BindOnce(
                                                         [](TaskTracker* tracker, bool* finished) {
                                                           // A running kSkipWhenShuttingDown task counts as
                                                           // blocking work, so ShutdownFinished reads false
                                                           // here and true once the run ends.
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

// While the task runs, the thread carries the sequence's stamp and its sequenced runner; after the
// run the stamp is invalid again.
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

// A worker thread runs the blocking task while the main thread starts shutdown. The task waits on
// release_task, so shutdown is seen unfinished while the task is mid-run.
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
  // `source` is written by the worker thread and read again only after join.
  std::thread worker([&tracker, &source] { source = RunNext(tracker, std::move(source)); });
  // Waiting here makes sure shutdown begins while the task is running, not before it starts.
  task_started.Wait();
  tracker.StartShutdown();
  EXPECT_FALSE(tracker.ShutdownFinished());
  release_task.Signal();
  // Blocks until the task has ended and its source is retired on the worker thread.
  tracker.WaitForShutdown();
  // The event fires only once the task has ended and its source retired.
  EXPECT_TRUE(task_done.load());
  worker.join();
  EXPECT_FALSE(source);
}

// With nothing admitted, FlushAsync runs its callback at once. While sources are admitted,
// callbacks wait until the last registration goes. Assigning an empty AdmittedSource retires a
// registration without running anything.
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
  // One source is still registered, so both pending callbacks still wait.
  EXPECT_EQ(flushed, 1);
  second_source = AdmittedSource();
  EXPECT_EQ(flushed, 3);
  // Nothing is admitted here, so this Flush has nothing to wait for.
  tracker.Flush();
}

// kForegroundOnly stops only kBestEffort; kNone stops every priority.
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

// What a task saw of the thread it ran on.
struct SeenInTask {
  std::optional<TaskPriority> priority;
  // Read first, because the thread runner is fetched only when one is set.
  bool has_thread_runner = false;
  TaskRunner* thread_runner = nullptr;
  TaskRunner* sequence_runner = nullptr;
};

// kParallel gets neither runner, kSequenced gets a sequenced runner only and kSingleThread gets
// both, each being the runner the sequence was built with; the task also sees its own priority.
// The runners live outside the loop, so the final HasOneRef checks cover every case.
TEST(TaskTrackerTest, TaskRunsWithItsPriorityAndItsModesRunners) {
  RefPtr<NullRunner> sequenced = MakeRefCounted<NullRunner>();
  RefPtr<NullThreadRunner> single_thread = MakeRefCounted<NullThreadRunner>();
  const struct {
    WorkSourceMode mode;
    TaskPriority priority;
    TaskRunner* runner;
    bool thread_runner;
    bool sequence_runner;
  } kCases[] = {
      {WorkSourceMode::kParallel, TaskPriority::kBestEffort, sequenced.get(), false, false},
      {WorkSourceMode::kSequenced, TaskPriority::kVisible, sequenced.get(), false, true},
      {WorkSourceMode::kSingleThread, TaskPriority::kBlocking, single_thread.get(), true, true},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(static_cast<int>(test.mode));
    TaskTracker tracker;
    RefPtr<Sequence> sequence = MakeRefCounted<Sequence>(
        TaskOptions(test.priority, ShutdownBehavior::kSkipWhenShuttingDown), test.runner,
        test.mode);
    SeenInTask seen;
    const bool expect_sequence_runner = test.sequence_runner;
    sequence->PushImmediateTask(
        PendingTask(FROM_HERE, BindOnce(
                                   [](SeenInTask* seen, bool sequence_runner) {
                                     seen->priority = GetTaskPriorityForCurrentThread();
                                     seen->has_thread_runner = HasCurrentThreadTaskRunner();
                                     if (seen->has_thread_runner) {
                                       seen->thread_runner = GetCurrentThreadTaskRunner().get();
                                     }
                                     // There is no query that does not trap
                                     // when none is set.
                                     if (sequence_runner) {
                                       seen->sequence_runner = GetCurrentSequenceTaskRunner().get();
                                     }
                                   },
                                   &seen, expect_sequence_runner)),
        nullptr);
    AdmittedSource source = tracker.AdmitSource(sequence);
    source = RunNext(tracker, std::move(source));

    EXPECT_EQ(seen.priority, test.priority);
    EXPECT_EQ(seen.has_thread_runner, test.thread_runner);
    // A missing runner stays nullptr, so nullptr is expected whenever the table says none.
    EXPECT_EQ(seen.thread_runner, test.thread_runner ? test.runner : nullptr);
    EXPECT_EQ(seen.sequence_runner, test.sequence_runner ? test.runner : nullptr);
    // Nothing of the run is left on the thread.
    EXPECT_EQ(GetTaskPriorityForCurrentThread(), std::nullopt);
    EXPECT_FALSE(HasCurrentThreadTaskRunner());
  }
  // The scopes gave back the references they took.
  EXPECT_TRUE(sequenced->HasOneRef());
  EXPECT_TRUE(single_thread->HasOneRef());
}

// Scopes nest: the inner one shadows the outer, and when it ends the outer value is restored
// rather than cleared.
TEST(TaskTrackerTest, TaskPriorityScopeRestoresTheOuterPriority) {
  EXPECT_EQ(GetTaskPriorityForCurrentThread(), std::nullopt);
  {
    internal::ScopedTaskPriority outer(TaskPriority::kVisible);
    {
      internal::ScopedTaskPriority inner(TaskPriority::kBestEffort);
      EXPECT_EQ(GetTaskPriorityForCurrentThread(), TaskPriority::kBestEffort);
    }
    EXPECT_EQ(GetTaskPriorityForCurrentThread(), TaskPriority::kVisible);
  }
  EXPECT_EQ(GetTaskPriorityForCurrentThread(), std::nullopt);
}

// Runs one task of a fresh sequence with `mode` and `behavior` under the
// categories the recorder enabled; returns the sequence.
RefPtr<Sequence> RunOneTask(WorkSourceMode mode, ShutdownBehavior behavior, TaskRunner* runner,
                            const CodeLocation& posted_from, bool* ran) {
  // The tracker is local and destroyed on return. The sequence is returned so that callers can
  // compare its stamp with the traced one. Priority is always kBestEffort.
  TaskTracker tracker;
  RefPtr<Sequence> sequence =
      MakeRefCounted<Sequence>(TaskOptions(TaskPriority::kBestEffort, behavior), runner, mode);
  sequence->PushImmediateTask(
      PendingTask(posted_from, BindOnce([](bool* ran) { *ran = true; }, ran)), nullptr);
  AdmittedSource source = tracker.AdmitSource(sequence);
  source = RunNext(tracker, std::move(source));
  return sequence;
}

TEST(TaskTrackerTest, RunIsTracedAsABeginEndPairWithThePoolRecord) {
  RefPtr<NullRunner> runner = MakeRefCounted<NullRunner>();
  // Only the listed categories are enabled while the recorder is recording.
  TraceRecorderForTesting recorder({"toplevel", "scheduler"});
  const CodeLocation posted_from = FROM_HERE;
  bool ran = false;
  RefPtr<Sequence> sequence =
      RunOneTask(WorkSourceMode::kSequenced, ShutdownBehavior::kBlockShutdown, runner.get(),
                 posted_from, &ran);
  recorder.Stop();
  EXPECT_TRUE(ran);

  const std::vector<RecordedTraceEvent> events = recorder.GetEvents("ThreadPool_RunTask");
  // One run yields exactly one begin 'B' event and one end 'E' event, both on the same thread.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].phase, 'B');
  EXPECT_EQ(events[1].phase, 'E');
  EXPECT_EQ(events[0].category, "toplevel");
  EXPECT_EQ(events[0].thread_id, events[1].thread_id);

  // The begin event records where the task was posted from; only the line number is compared.
  const TraceEventRecord* where =
      events[0].record.FindNested(TraceEventRecord::kTaskPostedFromField);
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(where->Values(TraceEventRecord::kLineField),
            std::vector<uint64_t>{static_cast<uint64_t>(posted_from.line_number())});

  // The nested record with id 1029 carries the pool fields. The inline comments name the enum
  // value each expected number comes from, and field 3 holds the sequence's stamp.
  const TraceEventRecord* pool_task = events[0].record.FindNested(1029);
  ASSERT_NE(pool_task, nullptr);
  EXPECT_EQ(pool_task->Values(1), std::vector<uint64_t>{1});  // kBestEffort
  EXPECT_EQ(pool_task->Values(2), std::vector<uint64_t>{2});  // kSequenced
  EXPECT_EQ(pool_task->Values(4), std::vector<uint64_t>{3});  // kBlockShutdown
  EXPECT_EQ(pool_task->Values(3),
            std::vector<uint64_t>{static_cast<uint64_t>(sequence->stamp().value())});
}

TEST(TaskTrackerTest, RunTraceLeavesOutWhatIsNotEnabled) {
  bool ran = false;
  {
    // Without "scheduler" the event carries no pool record.
    TraceRecorderForTesting recorder({"toplevel"});
    RunOneTask(WorkSourceMode::kParallel, ShutdownBehavior::kSkipWhenShuttingDown, nullptr,
               FROM_HERE, &ran);
    recorder.Stop();
    const std::vector<RecordedTraceEvent> events = recorder.GetEvents("ThreadPool_RunTask");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].record.FindNested(1029), nullptr);
  }
  {
    // Without "toplevel" there is no event at all.
    TraceRecorderForTesting recorder({"scheduler"});
    // Reset so that the check below shows the task ran in this second run too.
    ran = false;
    RunOneTask(WorkSourceMode::kParallel, ShutdownBehavior::kSkipWhenShuttingDown, nullptr,
               FROM_HERE, &ran);
    recorder.Stop();
    EXPECT_TRUE(ran);
    // The task still ran; only its trace event is absent.
    EXPECT_TRUE(recorder.GetEvents("ThreadPool_RunTask").empty());
  }
}

}  // namespace
}  // namespace base
