/*
 * Tests blocking scopes through a RecordingObserver that logs each callback as a string.
 * ScopedObserver installs it for one test and removes it at the end, so later tests start without
 * an observer. The cases cover the nesting and upgrade rules, per-thread observers, keeping the
 * last error across a scope's end, and event waits. They also cover the activity record pushed to
 * an installed tracker, the trace events, and hang-monitor hooks that do nothing when no monitor
 * exists.
 */
#include "base/threading/scoped_blocking_call.h"

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "base/debug/activity_tracker.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/hang_monitor.h"
#include "base/time/time.h"
#include "base/trace_event/trace_recorder_for_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Writes down every call, in order.
class RecordingObserver : public BlockingObserver {
 public:
  void BlockingStarted(BlockingKind kind) override {
    calls.push_back(kind == BlockingKind::kWillBlock ? "started will" : "started may");
  }
  void BlockingTypeUpgraded() override { calls.push_back("upgraded"); }
  // Overwrites the last error, which the scope must restore after this call returns.
  void BlockingEnded() override {
    calls.push_back("ended");
    // Observers make calls of their own that touch the last error.
    ::SetLastError(ERROR_INVALID_FUNCTION);
  }

  std::vector<std::string> calls;
};

// Installs `observer` on the calling thread for the test's duration.
class ScopedObserver {
 public:
  // Installs the observer on the constructing thread; the destructor clears the slot of the thread
  // that destroys it, which is the same thread in these tests.
  explicit ScopedObserver(BlockingObserver* observer) {
    SetBlockingObserverForCurrentThread(observer);
  }
  ~ScopedObserver() { SetBlockingObserverForCurrentThread(nullptr); }
};

TEST(ScopedBlockingCallTest, OnlyTheOutermostScopeReportsAndInnerWillBlockUpgradesOnce) {
  RecordingObserver observer;
  ScopedObserver installed(&observer);
  {
    ScopedBlockingCallWithBaseSyncPrimitives outer(FROM_HERE, BlockingKind::kMayBlock);
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"started may"}));
    {
      ScopedBlockingCallWithBaseSyncPrimitives may(FROM_HERE, BlockingKind::kMayBlock);
      ScopedBlockingCallWithBaseSyncPrimitives will(FROM_HERE, BlockingKind::kWillBlock);
      EXPECT_EQ(observer.calls, (std::vector<std::string>{"started may", "upgraded"}));
      // second_will has a will-block predecessor, so there is no second upgrade.
      ScopedBlockingCallWithBaseSyncPrimitives second_will(FROM_HERE, BlockingKind::kWillBlock);
      // may_inside_will inherits will-block from the chain, so will_inside_may also finds a
      // will-block predecessor and stays silent.
      ScopedBlockingCallWithBaseSyncPrimitives may_inside_will(FROM_HERE, BlockingKind::kMayBlock);
      ScopedBlockingCallWithBaseSyncPrimitives will_inside_may(FROM_HERE, BlockingKind::kWillBlock);
    }
    // The inner scopes closed without a word, and the chain is back at the
    // outer may-block scope: a new will-block scope upgrades again.
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"started may", "upgraded"}));
    // Upgrades again because its predecessor is the may-block outer scope. Its own end is silent;
    // only outer's end reports ended.
    ScopedBlockingCallWithBaseSyncPrimitives will_again(FROM_HERE, BlockingKind::kWillBlock);
  }
  EXPECT_EQ(observer.calls,
            (std::vector<std::string>{"started may", "upgraded", "upgraded", "ended"}));
}

TEST(ScopedBlockingCallTest, OuterWillBlockScopeIsNeverUpgraded) {
  RecordingObserver observer;
  ScopedObserver installed(&observer);
  {
    ScopedBlockingCallWithBaseSyncPrimitives outer(FROM_HERE, BlockingKind::kWillBlock);
    // Silent, since its predecessor is already will-block.
    ScopedBlockingCallWithBaseSyncPrimitives inner(FROM_HERE, BlockingKind::kWillBlock);
  }
  { ScopedBlockingCallWithBaseSyncPrimitives alone(FROM_HERE, BlockingKind::kMayBlock); }
  EXPECT_EQ(observer.calls,
            (std::vector<std::string>{"started will", "ended", "started may", "ended"}));
}

TEST(ScopedBlockingCallTest, ObserverBelongsToItsThreadOnly) {
  RecordingObserver observer;
  ScopedObserver installed(&observer);
  std::thread other(
      [] { ScopedBlockingCallWithBaseSyncPrimitives scope(FROM_HERE, BlockingKind::kWillBlock); });
  other.join();
  EXPECT_TRUE(observer.calls.empty());
}

TEST(ScopedBlockingCallTest, LastErrorSurvivesTheEndOfTheScope) {
  RecordingObserver observer;
  ScopedObserver installed(&observer);
  for (const bool with_observer : {true, false}) {
    SCOPED_TRACE(with_observer);
    // The second pass runs without an observer, so the last error must survive whether or not
    // BlockingEnded ran.
    if (!with_observer) SetBlockingObserverForCurrentThread(nullptr);
    {
      ScopedBlockingCallWithBaseSyncPrimitives scope(FROM_HERE, BlockingKind::kMayBlock);
      ::SetLastError(ERROR_TIMEOUT);
    }
    // In the first pass BlockingEnded overwrote the last error, and the scope's destructor
    // restored ERROR_TIMEOUT.
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  }
  EXPECT_EQ(observer.calls, (std::vector<std::string>{"started may", "ended"}));
}

TEST(ScopedBlockingCallTest, EventWaitsAreBlockingUnlessMarkedIdle) {
  RecordingObserver observer;
  ScopedObserver installed(&observer);
  WaitableEvent event;
  // The unsignalled event times out, and the wait is reported as a may-block scope.
  EXPECT_FALSE(event.TimedWait(Duration::FromMilliseconds(1)));
  EXPECT_EQ(observer.calls, (std::vector<std::string>{"started may", "ended"}));

  observer.calls.clear();
  // After this mark, the same wait reports nothing.
  event.MarkIdleOnlyWait();
  EXPECT_FALSE(event.TimedWait(Duration::FromMilliseconds(1)));
  EXPECT_TRUE(observer.calls.empty());
}

// Keeps the records pushed on the calling thread.
class RecordingActivityTracker : public ActivityTracker, public ThreadActivityTracker {
 public:
  ThreadActivityTracker* GetTrackerForCurrentThread() override { return this; }
  void RecordLogMessage(StringSpan /*text*/) override {}
  // Returns the depth before the push as the record's index, so the first push gets 0.
  uint32_t PushActivity(const ActivityRecord& record) override {
    pushed.push_back(record);
    return depth++;
  }
  void PopActivity(uint32_t /*index*/) override { --depth; }
  uint32_t StackDepth() const override { return depth; }

  std::vector<ActivityRecord> pushed;
  uint32_t depth = 0;
};

TEST(ScopedBlockingCallTest, RecordsTheWaitAsAGenericActivityAtTheLocation) {
  RecordingActivityTracker tracker;
  // Installed only for this test and removed before the checks, so scopes in other tests push
  // nowhere.
  ActivityTracker::Set(&tracker);
  static const char kFunction[] = "Wait";
  static const char kFile[] = "waiter.cc";
  // The program counter is kFunction's address, and the record must carry it unchanged.
  const CodeLocation location(kFunction, kFile, 7, &kFunction);
  {
    ScopedBlockingCallWithBaseSyncPrimitives scope(location, BlockingKind::kMayBlock);
    EXPECT_EQ(tracker.depth, 1u);
  }
  ActivityTracker::Set(nullptr);
  EXPECT_EQ(tracker.depth, 0u);
  ASSERT_EQ(tracker.pushed.size(), 1u);
  EXPECT_EQ(tracker.pushed[0].type, kActivityGeneric);
  EXPECT_EQ(tracker.pushed[0].data, uint64_t{0x11BE9915} << 32);
  EXPECT_EQ(tracker.pushed[0].program_counter, &kFunction);
}

TEST(ScopedBlockingCallTest, AllowOutsideScopeTellsTheObserverNothing) {
  RecordingObserver observer;
  ScopedObserver installed(&observer);
  { ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE); }
  EXPECT_TRUE(observer.calls.empty());
}

TEST(ScopedBlockingCallTest, PlainScopeReportsAndTracesUnderItsOwnName) {
  RecordingObserver observer;
  ScopedObserver installed(&observer);
  // Records base-category events until Stop.
  TraceRecorderForTesting recorder({"base"});
  static const char kFunction[] = "ReadFile";
  static const char kFile[] = "reader.cc";
  {
    ScopedBlockingCall scope(CodeLocation(kFunction, kFile, 3, nullptr), BlockingKind::kMayBlock);
    ::SetLastError(ERROR_HANDLE_EOF);
  }
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  recorder.Stop();
  EXPECT_EQ(observer.calls, (std::vector<std::string>{"started may", "ended"}));
  const std::vector<RecordedTraceEvent> events = recorder.GetEvents("ScopedBlockingCall");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].phase, TraceLog::kPhaseBegin);
  EXPECT_EQ(events[1].phase, TraceLog::kPhaseEnd);
  // Only the begin event carries arguments, function first and then file.
  ASSERT_EQ(events[0].arguments.size(), 2u);
  EXPECT_EQ(events[0].arguments[0].text, kFunction);
  EXPECT_EQ(events[0].arguments[1].text, kFile);
}

TEST(HangMonitorTest, HooksAreInertWithoutAMonitor) {
  // With no monitor, each hook reports that it had no effect.
  HangDeadlineScope deadline(Duration::FromSeconds(10));
  EXPECT_FALSE(deadline.took_effect());
  EXPECT_FALSE(HangMonitor::RegisterThread(ThreadType::kNormal));
  EXPECT_FALSE(HangMonitor::IsPoolMonitoringEnabled());
}

}  // namespace
}  // namespace base
