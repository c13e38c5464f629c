/*
 * Tests WorkerThread's loop with a FakeDelegate that hands out queued sources: running until no
 * work, tracing, cleanup, refused starts, thread labels and tracker references. It also tests
 * IdleWorkerStack aging, TrackedRefCounter draining, and the delegate's idle-time arithmetic.
 * Tasks in test sources increment the fixture's runs_, and tests sync with the worker through the
 * fake's WaitableEvents.
 */
#include "base/task/thread_pool/worker_thread.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/pending_task.h"
#include "base/task/thread_pool/idle_worker_stack.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/task/thread_pool/worker_thread_delegate.h"
#include "base/trace_event/trace_event.h"
#include "base/trace_event/trace_recorder_for_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Hands out the sources it holds, one per fetch, and takes back the ones
// that must run again.
class FakeDelegate : public WorkerThread::Delegate {
 public:
  // ThreadLabelOf returns this label. Labels 0 through 4 run the loop, while 5 ends the thread
  // before OnMainEntry.
  explicit FakeDelegate(int label = 0) : label_(label) {}

  void AddSource(AdmittedSource source) {
    LockScope lock(lock_);
    sources_.push_back(std::move(source));
  }

  int ThreadLabelOf() const override { return label_; }
  void OnMainEntry(WorkerThread*) override { entered.Signal(); }
  // Takes from the back, so the last added source runs first. On an empty list it signals
  // found_no_work.
  AdmittedSource FetchWork(WorkerThread*) override {
    LockScope lock(lock_);
    if (sources_.empty()) {
      found_no_work.Signal();
      return AdmittedSource();
    }
    AdmittedSource source = std::move(sources_.back());
    sources_.pop_back();
    return source;
  }
  // A source handed back after a run still has tasks and is queued again; a null one is counted
  // separately.
  void DidProcessTask(AdmittedSource source) override {
    ++processed;
    if (!source) {
      ++processed_without_source;
      return;
    }
    AddSource(std::move(source));
  }
  // With no timeout and a plain wait, the worker wakes only through its event and never purges on
  // a timer.
  Duration IdleTimeout() const override { return Duration::Max(); }
  void WaitForWork(WaitableEvent* wake_up_event) override { wake_up_event->Wait(); }
  void OnMainExit(WorkerThread*) override { exited.Signal(); }

  WaitableEvent entered;
  // Auto-reset, so each Wait in a test waits for a new empty fetch, not an old one.
  WaitableEvent found_no_work{WaitableEvent::ResetPolicy::kAutomatic};
  WaitableEvent exited;
  // Atomic because the worker thread increments these while the test thread reads them.
  std::atomic<int> processed{0};
  std::atomic<int> processed_without_source{0};

 private:
  const int label_;
  Lock lock_;
  std::vector<AdmittedSource> sources_;
};

class WorkerThreadTest : public testing::Test {
 protected:
  // The delegate moves into the worker and the raw pointer goes to the test. Each worker takes a
  // new tracker reference, which the reference-count test counts.
  RefPtr<WorkerThread> MakeWorker(FakeDelegate** delegate_out, int label = 0) {
    auto delegate = std::make_unique<FakeDelegate>(label);
    *delegate_out = delegate.get();
    return MakeRefCounted<WorkerThread>(ThreadType::kNormal, std::move(delegate),
                                        tracker_refs_.NewRef());
  }

  // A source with `count` tasks that count their runs in `runs_`.
  AdmittedSource MakeSource(int count) {
    // Visible priority, skipped when shutting down; sequenced, so the worker runs one task per
    // fetch.
    auto sequence = MakeRefCounted<Sequence>(
        TaskOptions(TaskPriority::kVisible, ShutdownBehavior::kSkipWhenShuttingDown), nullptr,
        WorkSourceMode::kSequenced);
    for (int i = 0; i < count; ++i) {
      sequence->PushImmediateTask(
          PendingTask(FROM_HERE, BindOnce([](std::atomic<int>* runs) { ++*runs; }, &runs_),
                      MonotonicTime::Now()),
          nullptr);
    }
    return tracker_.AdmitSource(sequence);
  }

  TaskTracker tracker_;
  TrackedRefCounter<TaskTracker> tracker_refs_{&tracker_};
  std::atomic<int> runs_{0};
};

// Two tasks: the first run hands the source back with one left, the second run empties it, and the
// next fetch finds nothing. Hence 2 runs, 2 processed, 1 without source.
TEST_F(WorkerThreadTest, RunsOneTaskPerFetchUntilNoWorkThenSleeps) {
  FakeDelegate* delegate;
  RefPtr<WorkerThread> worker = MakeWorker(&delegate);
  delegate->AddSource(MakeSource(2));
  ASSERT_TRUE(worker->Start(nullptr, nullptr));
  delegate->entered.Wait();
  // A new worker sleeps until it is woken.
  EXPECT_FALSE(delegate->found_no_work.IsSignaled());
  EXPECT_EQ(runs_.load(), 0);

  // Wakes the worker, which then runs both tasks before its next sleep.
  worker->WakeUp();
  delegate->found_no_work.Wait();
  EXPECT_EQ(runs_.load(), 2);
  EXPECT_EQ(delegate->processed.load(), 2);
  // The first run left a task behind; the second emptied the source.
  EXPECT_EQ(delegate->processed_without_source.load(), 1);

  // Woken again, it looks for work again.
  delegate->AddSource(MakeSource(1));
  worker->WakeUp();
  delegate->found_no_work.Wait();
  EXPECT_EQ(runs_.load(), 3);

  // Joining ends the loop, and exited confirms OnMainExit ran.
  worker->JoinForTesting();
  EXPECT_TRUE(delegate->exited.IsSignaled());
}

TEST_F(WorkerThreadTest, TracesItsLifeAndActiveSlicesOnItsThread) {
  // Records the "base" category only.
  TraceRecorderForTesting recorder({"base"});
  FakeDelegate* delegate;
  RefPtr<WorkerThread> worker = MakeWorker(&delegate);
  delegate->AddSource(MakeSource(1));
  ASSERT_TRUE(worker->Start(nullptr, nullptr));
  worker->WakeUp();
  delegate->found_no_work.Wait();
  worker->JoinForTesting();
  recorder.Stop();

  const std::vector<RecordedTraceEvent> born = recorder.GetEvents("WorkerThread born");
  const std::vector<RecordedTraceEvent> dead = recorder.GetEvents("WorkerThread dead");
  ASSERT_EQ(born.size(), 1u);
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(born[0].phase, TraceLog::kPhaseInstant);
  EXPECT_EQ(dead[0].phase, TraceLog::kPhaseInstant);
  // Born and dead are instant events from the same thread.
  EXPECT_EQ(born[0].thread_id, dead[0].thread_id);
  // Begins and ends of the active slice alternate, beginning first, and
  // every one was emitted by the worker.
  char expected = TraceLog::kPhaseBegin;
  int slices = 0;
  for (const RecordedTraceEvent& event : recorder.GetEvents("WorkerThread active")) {
    EXPECT_EQ(event.phase, expected);
    EXPECT_EQ(event.thread_id, born[0].thread_id);
    expected = expected == TraceLog::kPhaseBegin ? TraceLog::kPhaseEnd : TraceLog::kPhaseBegin;
    ++slices;
  }
  // At least: born, slept until the first wake-up, worked, left the loop.
  EXPECT_GE(slices, 4);
  // Back at begin means an even number of events, so every opened slice was closed.
  EXPECT_EQ(expected, TraceLog::kPhaseBegin);
}

// After Cleanup the worker leaves its loop by itself, without being joined first.
TEST_F(WorkerThreadTest, CleanedUpWorkerEndsOnItsOwn) {
  FakeDelegate* delegate;
  RefPtr<WorkerThread> worker = MakeWorker(&delegate);
  ASSERT_TRUE(worker->Start(nullptr, nullptr));
  worker->WakeUp();
  delegate->found_no_work.Wait();
  worker->Cleanup();
  delegate->exited.Wait();
  EXPECT_TRUE(worker->ShouldExit());
  worker->JoinForTesting();
}

// Start is refused once a worker is cleaned up or joined, even if it never ran.
TEST_F(WorkerThreadTest, NoThreadStartsAfterCleanupOrJoin) {
  FakeDelegate* delegate;
  RefPtr<WorkerThread> cleaned = MakeWorker(&delegate);
  cleaned->Cleanup();
  EXPECT_FALSE(cleaned->Start(nullptr, nullptr));

  RefPtr<WorkerThread> joined = MakeWorker(&delegate);
  joined->JoinForTesting();
  EXPECT_FALSE(joined->Start(nullptr, nullptr));
}

// Neither OnMainEntry nor OnMainExit runs for an unknown label.
TEST_F(WorkerThreadTest, UnknownLabelEndsTheThreadBeforeItsLoop) {
  FakeDelegate* delegate;
  RefPtr<WorkerThread> worker = MakeWorker(&delegate, /*label=*/5);
  ASSERT_TRUE(worker->Start(nullptr, nullptr));
  worker->JoinForTesting();
  EXPECT_FALSE(delegate->entered.IsSignaled());
  EXPECT_FALSE(delegate->exited.IsSignaled());
}

TEST_F(WorkerThreadTest, EveryKnownLabelRunsTheLoop) {
  // Covers every label from 0 to 4 with both thread types.
  for (ThreadType type : {ThreadType::kNormal, ThreadType::kIdleBackground}) {
    for (int label = 0; label <= 4; ++label) {
      auto delegate = std::make_unique<FakeDelegate>(label);
      FakeDelegate* const raw = delegate.get();
      auto worker = MakeRefCounted<WorkerThread>(type, std::move(delegate), tracker_refs_.NewRef());
      ASSERT_TRUE(worker->Start(nullptr, nullptr));
      raw->entered.Wait();
      worker->JoinForTesting();
      EXPECT_TRUE(raw->exited.IsSignaled()) << "label " << label;
    }
  }
}

TEST_F(WorkerThreadTest, WorkerHoldsTheTrackerUntilDestroyed) {
  // The counter's own reference makes 1; each worker adds one.
  EXPECT_EQ(tracker_refs_.CountForTesting(), 1);
  FakeDelegate* delegate;
  RefPtr<WorkerThread> worker = MakeWorker(&delegate);
  EXPECT_EQ(tracker_refs_.CountForTesting(), 2);
  ASSERT_TRUE(worker->Start(nullptr, nullptr));
  worker->JoinForTesting();
  // Joining keeps the reference; only destroying the last RefPtr releases it.
  EXPECT_EQ(tracker_refs_.CountForTesting(), 2);
  worker.reset();
  EXPECT_EQ(tracker_refs_.CountForTesting(), 1);
}

// Pushing onto a worker sets that worker's last-used time; the top's time stays null.
TEST_F(WorkerThreadTest, IdleStackAgesOnlyWorkersBelowTheTop) {
  FakeDelegate* unused;
  RefPtr<WorkerThread> a = MakeWorker(&unused);
  RefPtr<WorkerThread> b = MakeWorker(&unused);
  RefPtr<WorkerThread> c = MakeWorker(&unused);
  IdleWorkerStack stack;
  EXPECT_EQ(stack.Pop(), nullptr);
  EXPECT_EQ(stack.Peek(), nullptr);

  stack.Push(a.get());
  EXPECT_TRUE(a->GetLastUsedTime().is_null());
  stack.Push(b.get());
  stack.Push(c.get());
  EXPECT_FALSE(a->GetLastUsedTime().is_null());
  EXPECT_FALSE(b->GetLastUsedTime().is_null());
  EXPECT_TRUE(c->GetLastUsedTime().is_null());
  EXPECT_EQ(stack.Peek(), c.get());
  EXPECT_EQ(stack.Size(), 3u);

  // Uncovering a worker ends its unused period.
  EXPECT_EQ(stack.Pop(), c.get());
  EXPECT_TRUE(b->GetLastUsedTime().is_null());
  EXPECT_FALSE(a->GetLastUsedTime().is_null());

  // So does removing the top; removing from below touches nobody else.
  stack.Push(c.get());
  // Removing a, which is below the top, leaves b covered; removing the top c uncovers b.
  stack.Remove(a.get());
  EXPECT_FALSE(b->GetLastUsedTime().is_null());
  stack.Remove(c.get());
  EXPECT_TRUE(b->GetLastUsedTime().is_null());
  EXPECT_FALSE(stack.Contains(a.get()));
  EXPECT_TRUE(stack.Contains(b.get()));
  EXPECT_EQ(stack.Size(), 1u);
}

// The counter holds one reference itself, so two TrackedRefs make 3. DrainAndWait blocks until the
// holder thread drops its copy, so released is true afterward, and the count ends at 0.
TEST(TrackedRefTest, DrainWaitsForTheLastReference) {
  int owner = 0;
  TrackedRefCounter<int> counter(&owner);
  TrackedRef<int> ref = counter.NewRef();
  TrackedRef<int> copy = ref;
  EXPECT_EQ(copy.get(), &owner);
  EXPECT_EQ(counter.CountForTesting(), 3);

  WaitableEvent draining_may_start;
  std::atomic<bool> released{false};
  // The copy moves into the thread, so after ref is reset only that thread holds a reference.
  std::thread holder([&, held = std::move(copy)]() mutable {
    draining_may_start.Wait();
    released = true;
    held = TrackedRef<int>();
  });
  ref = TrackedRef<int>();
  EXPECT_EQ(counter.CountForTesting(), 2);
  draining_may_start.Signal();
  counter.DrainAndWait();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(counter.CountForTesting(), 0);
  holder.join();
  // A second drain returns at once.
  counter.DrainAndWait();
}

// Expected values are 1.1 times the reclaim time. Zero stays zero, no_reclaim gives Max, and Max
// saturates. 8.5e18 µs times 1.1 is 9.35e18, past 2^63 (about 9.22e18).
TEST(WorkerIdleTimeTest, IdleTimeoutIsATenthLongerThanTheReclaimTimeAndSaturates) {
  struct Case {
    Duration reclaim;
    bool no_reclaim;
    Duration expected;
  };
  const Case cases[] = {
      {Duration::FromSeconds(30), false, Duration::FromSeconds(33)},
      {Duration::FromMilliseconds(100), false, Duration::FromMilliseconds(110)},
      {Duration(), false, Duration()},
      {Duration::FromSeconds(30), true, Duration::Max()},
      {Duration::Max(), false, Duration::Max()},
      // 1.1 times this passes the signed 64-bit range.
      {Duration::FromMicroseconds(8500000000000000000), false, Duration::Max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::ComputeIdleTimeout(c.reclaim, c.no_reclaim), c.expected)
        << c.reclaim.InMicroseconds() << " " << c.no_reclaim;
  }
}

// 33 s gives 1 s plus 32 s. 110 ms is under a second, so it all goes in the first wait. Exactly 1
// s leaves a zero second wait.
TEST(WorkerIdleTimeTest, FirstWaitIsAtMostOneSecondThenTheRest) {
  struct Case {
    Duration idle_timeout;
    Duration first;
    Duration second;
  };
  const Case cases[] = {
      // A reclaim time of 30 seconds: 1 second, a purge, 32 more seconds.
      {Duration::FromSeconds(33), Duration::FromSeconds(1), Duration::FromSeconds(32)},
      {Duration::Max(), Duration::FromSeconds(1), Duration::Max()},
      {Duration::FromMilliseconds(110), Duration::FromMilliseconds(110), Duration()},
      {Duration::FromSeconds(1), Duration::FromSeconds(1), Duration()},
  };
  for (const Case& c : cases) {
    const internal::IdleWaitPlan plan = internal::ComputeIdleWaitPlan(c.idle_timeout);
    EXPECT_EQ(plan.first, c.first) << c.idle_timeout.InMicroseconds();
    EXPECT_EQ(plan.second, c.second) << c.idle_timeout.InMicroseconds();
  }
}

TEST(WorkerIdleTimeTest, DelayedFirstWakeAlignsToWholeSecondsAndWaitsForTheEarliestWake) {
  // now is 10.3 s past zero: 10.3 + 1 = 11.3, snapped to 12, a wait of 1.7 s.
  const MonotonicTime now = MonotonicTime() + Duration::FromMilliseconds(10300);
  // The earliest wake-up already passed: up to the next whole second.
  EXPECT_EQ(internal::DelayFirstWake(now, Duration::FromSeconds(1), now - Duration::FromSeconds(1)),
            Duration::FromMilliseconds(1700));
  // Not before the earliest wake-up.
  EXPECT_EQ(
      internal::DelayFirstWake(now, Duration::FromSeconds(1), now + Duration::FromSeconds(60)),
      Duration::FromSeconds(60));
  // The wait after the delayed first one is what remains of the idle time.
  const internal::IdleWaitPlan plan =
      internal::ComputeIdleWaitPlan(Duration::FromSeconds(33), Duration::FromSeconds(2));
  // 33 − 2 = 31 s; a first wait of 60 s already exceeds 33 s, so the rest is zero.
  EXPECT_EQ(plan.second, Duration::FromSeconds(31));
  EXPECT_EQ(
      internal::ComputeIdleWaitPlan(Duration::FromSeconds(33), Duration::FromSeconds(60)).second,
      Duration());
}

}  // namespace
}  // namespace base
