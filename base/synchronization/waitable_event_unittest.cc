/*
 * Tests `WaitableEvent`'s reset policies, polls, timing, cross-thread signals, activity records
 * and trace flow, and the wait-timeout helpers. `FakeWaiter` drives the real deadline loop with a
 * fake clock, so the timeouts it asks for can be checked without sleeping.
 */
#include "base/synchronization/waitable_event.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/synchronization/wait_timeout.h"
#include "base/test/recording_activity_tracker.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/trace_event/trace_event.h"
#include "base/trace_event/trace_recorder_for_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ResetPolicy = WaitableEvent::ResetPolicy;
using InitialState = WaitableEvent::InitialState;

TEST(WaitableEventTest, ManualResetStaysSignalledUntilReset) {
  WaitableEvent event(ResetPolicy::kManual, InitialState::kNotSignaled);
  EXPECT_FALSE(event.IsSignaled());
  event.Signal();
  EXPECT_TRUE(event.IsSignaled());
  // A second poll still sees it: polling does not reset a manual event.
  EXPECT_TRUE(event.IsSignaled());
  // Already signalled, so this returns at once.
  EXPECT_TRUE(event.TimedWait(Duration::FromMilliseconds(1)));
  event.Wait();
  event.Reset();
  EXPECT_FALSE(event.IsSignaled());
}

TEST(WaitableEventTest, AutomaticResetIsConsumedByAPoll) {
  WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kSignaled);
  EXPECT_TRUE(event.IsSignaled());
  // The first poll was a successful wait, which reset the automatic event.
  EXPECT_FALSE(event.IsSignaled());
  event.Signal();
  event.Wait();
  EXPECT_FALSE(event.IsSignaled());
}

TEST(WaitableEventTest, ZeroOrNegativeWaitPolls) {
  WaitableEvent event;
  // Duration::Min() is safe here because the non-positive check comes before any deadline
  // arithmetic.
  for (Duration wait : {Duration(), Duration::FromMicroseconds(-1), Duration::Min()}) {
    EXPECT_FALSE(event.TimedWait(wait)) << wait.InMicroseconds();
  }
  event.Signal();
  for (Duration wait : {Duration(), Duration::FromMicroseconds(-1), Duration::Min()}) {
    // A manual event stays signalled, so every poll sees it.
    EXPECT_TRUE(event.TimedWait(wait)) << wait.InMicroseconds();
  }
}

TEST(WaitableEventTest, TimedWaitNeverReturnsEarly) {
  WaitableEvent event;
  const Duration wait = Duration::FromMilliseconds(50);
  // Each of the three waits must last the full 50 ms on the monotonic clock, which rounding up and
  // resuming ensure.
  for (int i = 0; i < 3; ++i) {
    const MonotonicTime start = MonotonicTime::Now();
    EXPECT_FALSE(event.TimedWait(wait));
    EXPECT_GE(MonotonicTime::Now() - start, wait);
  }
}

TEST(WaitableEventTest, SignalFromAnotherThreadEndsAWait) {
  WaitableEvent event;
  std::thread signaller([&] {
    PlatformThread::Sleep(Duration::FromMilliseconds(10));
    event.Signal();
  });
  // Passes whichever thread runs first, since a manual event stays signalled.
  event.Wait();
  signaller.join();
  EXPECT_TRUE(event.IsSignaled());
}

TEST(WaitableEventTest, AutomaticResetReleasesOneWaiterPerSignal) {
  WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kNotSignaled);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      event.Wait();
      ++released;
    });
  }
  PlatformThread::Sleep(Duration::FromMilliseconds(20));  // Let both block.
  event.Signal();
  // Wait for the first release however slow the machine, then give a wrongly
  // released second waiter ample time to show up.
  while (released.load() == 0) PlatformThread::Sleep(Duration::FromMilliseconds(1));
  PlatformThread::Sleep(Duration::FromMilliseconds(200));
  EXPECT_EQ(released.load(), 1);
  EXPECT_FALSE(event.IsSignaled());  // The release consumed the signal.
  event.Signal();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), 2);
}

TEST(WaitableEventTest, IdleOnlyEventStillWaits) {
  WaitableEvent event;
  event.MarkIdleOnlyWait();
  // Still a real timed wait; only the activity and blocking reports are skipped.
  EXPECT_FALSE(event.TimedWait(Duration::FromMilliseconds(5)));
  event.Signal();
  EXPECT_TRUE(event.TimedWait(Duration::FromMilliseconds(5)));
}

// A host's activity tracker sees every blocking wait with its event; polls
// and idle-only waits are not recorded.
TEST(WaitableEventTest, BlockingWaitsAreRecordedAsActivities) {
  test::RecordingActivityTracker tracker;
  WaitableEvent event;
  EXPECT_FALSE(event.TimedWait(Duration::FromMilliseconds(1)));
  EXPECT_EQ(tracker.CountOf(kActivityEventWait, &event), 1);
  event.Signal();
  event.Wait();
  // `Wait` goes through `TimedWait` with the maximum duration, so it is recorded too.
  EXPECT_EQ(tracker.CountOf(kActivityEventWait, &event), 2);
  EXPECT_TRUE(event.TimedWait(Duration()));
  // A zero wait is a poll and adds nothing.
  EXPECT_EQ(tracker.CountOf(kActivityEventWait, &event), 2);

  WaitableEvent idle_only;
  idle_only.MarkIdleOnlyWait();
  EXPECT_FALSE(idle_only.TimedWait(Duration::FromMilliseconds(1)));
  EXPECT_EQ(tracker.CountOf(kActivityEventWait, &idle_only), 0);
}

TEST(WaitableEventTest, SignalAndCompletedWaitShareOneFlow) {
  TraceRecorderForTesting recorder({"wakeup.flow"});
  WaitableEvent event(ResetPolicy::kManual, InitialState::kNotSignaled);
  // Neither a poll nor a wait that times out completes the flow.
  EXPECT_FALSE(event.TimedWait(Duration()));
  EXPECT_FALSE(event.TimedWait(Duration::FromMilliseconds(1)));
  std::thread signaller([&event] { event.Signal(); });
  event.Wait();
  signaller.join();
  // A poll that sees the signal still emits nothing, keeping the count at two.
  EXPECT_TRUE(event.TimedWait(Duration()));
  recorder.Stop();

  const std::vector<RecordedTraceEvent> events = recorder.GetEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "WaitableEvent::Signal");
  EXPECT_EQ(events[1].name, "WaitableEvent::Wait Complete");
  const uint64_t flow = reinterpret_cast<uintptr_t>(&event) ^ TraceIdMask();
  EXPECT_EQ(events[0].record.Values(TraceEventRecord::kFlowIdsField), std::vector<uint64_t>{flow});
  EXPECT_TRUE(events[0].record.Values(TraceEventRecord::kTerminatingFlowIdsField).empty());
  EXPECT_EQ(events[1].record.Values(TraceEventRecord::kTerminatingFlowIdsField),
            std::vector<uint64_t>{flow});
  // Signal ran on the signaller thread, the completion on this one.
  EXPECT_NE(events[0].thread_id, events[1].thread_id);
}

TEST(WaitTimeoutTest, FiniteTimeoutsStayBelowInfinite) {
  struct Case {
    Duration remaining;
    uint32_t expected;
  } const cases[] = {
      {Duration::Min(), 0},
      {Duration::FromMicroseconds(-1500), 0},
      {Duration(), 0},
      {Duration::FromMicroseconds(1), 1},
      {Duration::FromMicroseconds(1500), 2},
      {Duration::FromMilliseconds(0xFFFFFFFDll), 0xFFFFFFFD},
      {Duration::FromMilliseconds(0xFFFFFFFEll), kMaxFiniteWaitMilliseconds},
      // Exactly INFINITE and beyond must not turn into an endless wait.
      {Duration::FromMilliseconds(0xFFFFFFFFll), kMaxFiniteWaitMilliseconds},
      {Duration::FromMicroseconds(0xFFFFFFFEll * 1000 + 1), kMaxFiniteWaitMilliseconds},
      {Duration::FromDays(50), kMaxFiniteWaitMilliseconds},
      {Duration::Max(), kMaxFiniteWaitMilliseconds},
  };
  // For example, 1500 µs rounds up to 2 ms, and 0xFFFFFFFE ms plus 1 µs rounds up to 0xFFFFFFFF,
  // which is clamped back to the finite maximum.
  for (const Case& c : cases) {
    EXPECT_EQ(FiniteWaitMilliseconds(c.remaining), c.expected) << c.remaining.InMicroseconds();
  }
}

// Drives the deadline loop with a fake clock: each wait that is not
// answered advances the clock by its whole timeout.
struct FakeWaiter {
  MonotonicTime now = MonotonicTime() + Duration::FromSeconds(1);
  std::vector<uint32_t> timeouts;
  int signal_on_wait = -1;     // Index of the wait that sees the signal.
  uint32_t early_wake_ms = 0;  // When non-zero, waits end after this long.

  // Logs each requested timeout. The wait at index `signal_on_wait` answers true without moving
  // the clock; any other wait advances it by `early_wake_ms` when that is shorter, else by the
  // whole timeout.
  bool Wait(uint32_t timeout_ms) {
    timeouts.push_back(timeout_ms);
    if (static_cast<int>(timeouts.size()) - 1 == signal_on_wait) return true;
    const uint32_t slept =
        early_wake_ms != 0 && early_wake_ms < timeout_ms ? early_wake_ms : timeout_ms;
    now += Duration::FromMilliseconds(slept);
    return false;
  }
  bool Run(Duration wait_delta) {
    return internal::WaitWithDeadline(
        wait_delta, [this](uint32_t ms) { return Wait(ms); }, [this] { return now; });
  }
};

TEST(WaitTimeoutTest, FiftyDayWaitIsCutIntoFinitePieces) {
  FakeWaiter waiter;
  const MonotonicTime start = waiter.now;
  // The fake clock lands exactly on the deadline, so nothing remains and the loop gives false.
  EXPECT_FALSE(waiter.Run(Duration::FromDays(50)));
  const uint32_t first_part = kMaxFiniteWaitMilliseconds;
  // 50 days is 4,320,000,000 ms; after the first piece of 4,294,967,294 ms, 25,032,706 ms are
  // left.
  const uint32_t rest = static_cast<uint32_t>(Duration::FromDays(50).InMilliseconds() - first_part);
  EXPECT_EQ(waiter.timeouts, (std::vector<uint32_t>{first_part, rest}));
  EXPECT_EQ(waiter.now - start, Duration::FromDays(50));
}

TEST(WaitTimeoutTest, EarlyWakeWaitsForTheRest) {
  FakeWaiter waiter;
  waiter.early_wake_ms = 30;
  EXPECT_FALSE(waiter.Run(Duration::FromMicroseconds(70500)));
  // 70.5 ms rounds up to 71; after a 30 ms early wake 40.5 ms remain, giving 41; after another,
  // 10.5 gives 11, which runs in full past the deadline.
  EXPECT_EQ(waiter.timeouts, (std::vector<uint32_t>{71, 41, 11}));
}

TEST(WaitTimeoutTest, SignalEndsTheWaitAndInfiniteWaitsUseInfinite) {
  FakeWaiter signalled;
  signalled.signal_on_wait = 1;
  signalled.early_wake_ms = 5;
  EXPECT_TRUE(signalled.Run(Duration::FromMilliseconds(100)));
  // The first 100 ms wait wakes after 5 ms, leaving 95; the wait at index 1 sees the signal.
  EXPECT_EQ(signalled.timeouts, (std::vector<uint32_t>{100, 95}));

  FakeWaiter endless;
  endless.signal_on_wait = 2;  // Two early wakes, then the signal.
  EXPECT_TRUE(endless.Run(Duration::Max()));
  // The endless path never reads the clock and asks for INFINITE after each unanswered wait.
  EXPECT_EQ(endless.timeouts, (std::vector<uint32_t>(3, kInfiniteWaitMilliseconds)));

  FakeWaiter none;
  EXPECT_FALSE(none.Run(Duration()));
  // A zero wait returns false without calling the wait function.
  EXPECT_TRUE(none.timeouts.empty());
}

TEST(WaitTimeoutTest, NearlyInfiniteWaitSaturatesButStaysFinite) {
  FakeWaiter waiter;
  waiter.signal_on_wait = 3;
  EXPECT_TRUE(waiter.Run(Duration::Max() - Duration::FromMicroseconds(1)));
  // Not `is_max`, so each piece clamps to the finite maximum instead of INFINITE; the wait at
  // index 3 carries the signal.
  EXPECT_EQ(waiter.timeouts, (std::vector<uint32_t>(4, kMaxFiniteWaitMilliseconds)));
}

}  // namespace
}  // namespace base
