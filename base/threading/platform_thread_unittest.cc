/*
 * Tests the Windows thread layer: thread identity, sleeping, starting threads through a delegate,
 * thread types mapped to Windows priorities and power throttling, and the thread-name exception.
 * Logic that makes system calls is tested through internal entry points that take those calls as
 * function pointers (SleepImpl, SetThreadTypeImpl). The fakes below log each call into globals,
 * and every case resets those globals first. Live priority tests run on fresh std::thread threads,
 * so priority changes stay off the test runner's thread. RecordingDelegate captures what a started
 * thread sees and holds that thread until the test releases it, so the test controls when it ends.
 */
#include "base/threading/platform_thread.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/debug/out_of_memory.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_thread.h"
#include "base/test/exit_code.h"
#include "base/threading/thread_exit_observer_for_testing.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr MessagePumpType kDefaultPump = static_cast<MessagePumpType>(0);
constexpr MessagePumpType kWindowMessagePump = static_cast<MessagePumpType>(1);
constexpr MessagePumpType kIoPump = static_cast<MessagePumpType>(3);

TEST(PlatformThreadTest, CurrentIdIsTheCallingThreads) {
  const uint32_t main_id = PlatformThread::CurrentId();
  EXPECT_EQ(main_id, ::GetCurrentThreadId());
  uint32_t stored = 0;
  // The out-parameter form must store the same id that the return-value form gives.
  PlatformThread::CurrentThreadId(&stored);
  EXPECT_EQ(stored, main_id);
  uint32_t other_id = main_id;
  // other_id starts equal to main_id, so the inequality below passes only if the second thread
  // wrote a different id of its own.
  std::thread([&] { other_id = PlatformThread::CurrentId(); }).join();
  EXPECT_NE(other_id, main_id);
  // GetCurrentThread returns the calling thread's pseudo-handle, so CurrentHandle must return that
  // same pseudo-handle.
  EXPECT_EQ(PlatformThread::CurrentHandle(), ::GetCurrentThread());
}

TEST(PlatformThreadTest, SleepLastsAtLeastItsDuration) {
  struct Case {
    Duration requested;
    Duration at_least;
  } const cases[] = {
      {Duration::FromMicroseconds(1), Duration::FromMilliseconds(1)},
      {Duration::FromMilliseconds(15), Duration::FromMilliseconds(15)},
      {Duration::FromMicroseconds(20500), Duration::FromMicroseconds(20500)},
  };
  // The 1 µs request must still last at least 1 ms, so sub-millisecond sleeps round up. The 20500
  // µs case requires the extra half millisecond to be slept as well.
  for (const Case& c : cases) {
    const MonotonicTime start = MonotonicTime::Now();
    PlatformThread::Sleep(c.requested);
    // The streamed value names the failing case in microseconds.
    EXPECT_GE(MonotonicTime::Now() - start, c.at_least) << c.requested.InMicroseconds();
  }
}

TEST(PlatformThreadTest, NonPositiveSleepReturns) {
  // Zero, negative and minimum durations must return at once; finishing the test is the check.
  PlatformThread::Sleep(Duration());
  PlatformThread::Sleep(Duration::FromMilliseconds(-5));
  PlatformThread::Sleep(Duration::Min());
  YieldThread();
}

// A clock that moves only when the fake sleep says so.
MonotonicTime g_fake_now;
// Each sleep requested of FakeSleep, in milliseconds and in call order.
std::vector<uint32_t> g_sleeps;

MonotonicTime FakeNow() { return g_fake_now; }

// Advances the fake clock by the requested time. The exception is the first call of a case asking
// for 2 to 99 ms, which moves the clock by only 1 ms. SleepImpl then has to see the shortfall on
// the clock and sleep again.
void WINAPI FakeSleep(DWORD milliseconds) {
  g_sleeps.push_back(milliseconds);
  // A fake that ends early once, as the system may.
  const bool wake_early = g_sleeps.size() == 1 && milliseconds > 1 && milliseconds < 100;
  g_fake_now = g_fake_now + Duration::FromMilliseconds(wake_early ? 1 : milliseconds);
}

// The sleep is cut into pieces Windows takes as finite: one of 2^32 - 1 ms
// (INFINITE) would never return.
TEST(PlatformThreadTest, SleepPiecesStayFiniteAndCoverTheDuration) {
  struct Case {
    Duration requested;
    std::vector<uint32_t> sleeps;
  } const cases[] = {
      {Duration(), {}},
      {Duration::FromMilliseconds(-5), {}},
      {Duration::Min(), {}},
      {Duration::FromMicroseconds(1), {1}},
      // Woken after 1 ms, it sleeps the rest.
      {Duration::FromMilliseconds(15), {15, 14}},
      {Duration::FromMilliseconds(0xFFFFFFFFll), {0xFFFFFFFE, 1}},
      {Duration::FromMilliseconds(0x100000000ll), {0xFFFFFFFE, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested.InMicroseconds());
    // Both the clock and the log are globals, so each case starts from the same fixed time and an
    // empty log.
    g_fake_now = MonotonicTime() + Duration::FromDays(1);
    g_sleeps.clear();
    // Traces: 1 µs asks for 1 ms. 15 ms is woken after 1 ms and asks for the 14 left. 0xFFFFFFFF
    // ms asks for the largest finite piece, 0xFFFFFFFE, then the 1 ms left; 0x100000000 ms asks
    // for the same piece, then 2. Non-positive durations make no call.
    internal::SleepImpl(c.requested, &FakeSleep, &FakeNow);
    EXPECT_EQ(g_sleeps, c.sleeps);
  }
}

// Records what the started thread saw, then waits until released.
class RecordingDelegate : public PlatformThreadDelegate {
 public:
  // Fields are written before started is signalled, so a test that waited on started, or joined
  // the thread, reads them after they are set.
  void ThreadMain() override {
    id = PlatformThread::CurrentId();
    type = PlatformThread::GetCurrentThreadType();
    priority = ::GetThreadPriority(::GetCurrentThread());
    // Registered here because it observes the exit of the calling thread, which must be the
    // started thread.
    if (observe_exit) test::ObserveCurrentThreadExit(nullptr);
    started.Signal();
    // Blocks until the test signals release, so the thread cannot end before the test allows it.
    release.Wait();
  }

  bool observe_exit = false;
  uint32_t id = 0;
  ThreadType type = ThreadType::kNormal;
  int priority = 0;
  WaitableEvent started;
  WaitableEvent release;
};

TEST(PlatformThreadTest, JoinableThreadRunsItsDelegate) {
  RecordingDelegate delegate;
  // Released before the thread exists, so ThreadMain returns right after recording and Join does
  // not hang.
  delegate.release.Signal();
  HANDLE handle = nullptr;
  ASSERT_TRUE(PlatformThread::Create(0, &delegate, &handle));
  ASSERT_NE(handle, nullptr);
  PlatformThread::Join(handle);
  // Join returns only after ThreadMain has finished, so started is already set and no wait is
  // needed.
  EXPECT_TRUE(delegate.started.IsSignaled());
  EXPECT_NE(delegate.id, PlatformThread::CurrentId());
  EXPECT_EQ(delegate.type, ThreadType::kNormal);
  // A thread created without a type runs at kNormal and normal Windows priority.
  EXPECT_EQ(delegate.priority, THREAD_PRIORITY_NORMAL);
}

TEST(PlatformThreadTest, NonJoinableThreadRunsItsDelegate) {
  RecordingDelegate delegate;
  // No handle comes back from CreateNonJoinable, so the thread is identified by the id it
  // recorded.
  ASSERT_TRUE(PlatformThread::CreateNonJoinable(256 * 1024, &delegate));
  delegate.started.Wait();
  EXPECT_NE(delegate.id, PlatformThread::CurrentId());
  // Wait for the thread's end, so the delegate outlives it.
  HANDLE const thread = ::OpenThread(SYNCHRONIZE, FALSE, delegate.id);
  ASSERT_NE(thread, nullptr);
  delegate.release.Signal();
  EXPECT_EQ(::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  ::CloseHandle(thread);
}

TEST(PlatformThreadTest, StartedThreadTakesItsTypeFirstAndEndsAtNormalPriority) {
  RecordingDelegate delegate;
  delegate.observe_exit = true;
  delegate.release.Signal();
  HANDLE handle = nullptr;
  ASSERT_TRUE(
      PlatformThread::Create(0, &delegate, &handle, ThreadType::kIdleBackground, kDefaultPump));
  PlatformThread::Join(handle);
  EXPECT_EQ(delegate.type, ThreadType::kIdleBackground);
  EXPECT_LT(delegate.priority, 0);
  const test::ThreadExitObservation exit = test::LastThreadExitObservation();
  EXPECT_TRUE(exit.seen);
  // The exit observation shows that the thread was back at normal priority when it ended.
  EXPECT_EQ(exit.priority, THREAD_PRIORITY_NORMAL);
}

TEST(PlatformThreadDeathTest, OutOfMemoryForTheStackEndsTheProcess) {
  RecordingDelegate delegate;
  HANDLE handle = nullptr;
  // A stack of 2^46 bytes (64 TiB) cannot be reserved; the process must exit with the
  // out-of-memory code instead of Create returning.
  EXPECT_EXIT_CODE(PlatformThread::Create(uint64_t{1} << 46, &delegate, &handle),
                   kOutOfMemoryExceptionCode);
}

// The priorities Wine reports. Wine refuses background mode, so the idle
// type falls back to the lowest priority.
TEST(PlatformThreadTest, ThreadTypesSetThePriorityWindowsReports) {
  struct Case {
    ThreadType type;
    int priority;
    ObservedThreadPriority observed;
  } const cases[] = {
      {ThreadType::kIdleBackground, THREAD_PRIORITY_LOWEST, ObservedThreadPriority::kObservedLow},
      {ThreadType::kEfficiencyNormal, THREAD_PRIORITY_NORMAL,
       ObservedThreadPriority::kObservedNormal},
      {ThreadType::kNormal, THREAD_PRIORITY_NORMAL, ObservedThreadPriority::kObservedNormal},
      {ThreadType::kAboveNormalExceptUi, THREAD_PRIORITY_ABOVE_NORMAL,
       ObservedThreadPriority::kObservedHigh},
      {ThreadType::kAboveNormal, THREAD_PRIORITY_ABOVE_NORMAL,
       ObservedThreadPriority::kObservedHigh},
      {ThreadType::kTimeCritical, THREAD_PRIORITY_TIME_CRITICAL,
       ObservedThreadPriority::kObservedTimeCritical},
  };
  // Each type runs on a new thread that starts at kNormal. The thread moves to the type and checks
  // the Windows priority, the coarse observed level and the type read back, then returns to
  // kNormal.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    std::thread([&] {
      EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kNormal);
      PlatformThread::SetCurrentThreadType(c.type);
      EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), c.priority);
      EXPECT_EQ(PlatformThread::CurrentThreadPriorityLevel(), c.observed);
      EXPECT_EQ(PlatformThread::GetCurrentThreadType(), c.type);
      // Leaving a lowered priority for a normal one.
      PlatformThread::SetCurrentThreadType(ThreadType::kNormal);
      EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    }).join();
  }
}

// The pump of the thread's sequence manager decides the UI exception.
TEST(PlatformThreadTest, AboveNormalExceptUiLeavesAWindowMessageThreadAlone) {
  struct Case {
    MessagePumpType pump;
    int priority;
  } const cases[] = {
      {kWindowMessagePump, THREAD_PRIORITY_NORMAL},
      {kIoPump, THREAD_PRIORITY_ABOVE_NORMAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pump));
    std::thread([&] {
      int stand_in = 0;
      // Gives this thread a sequence manager with the case's pump, which decides whether
      // AboveNormalExceptUi changes the priority.
      internal::SetCurrentSequenceManager(
          reinterpret_cast<CurrentThread::SequenceManagerImpl*>(&stand_in), c.pump);
      PlatformThread::SetCurrentThreadType(ThreadType::kAboveNormalExceptUi);
      EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), c.priority);
      // The requested type is reported back even when the priority was left alone.
      EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kAboveNormalExceptUi);
      // Cleared before the thread ends, so the registration does not outlive the local it points
      // to.
      internal::SetCurrentSequenceManager(nullptr, kDefaultPump);
    }).join();
  }
}

TEST(PlatformThreadTest, ObservedPriorityLevels) {
  struct Case {
    int windows_priority;
    ObservedThreadPriority observed;
  } const cases[] = {
      {THREAD_PRIORITY_IDLE, ObservedThreadPriority::kObservedLow},
      {THREAD_PRIORITY_LOWEST, ObservedThreadPriority::kObservedLow},
      {THREAD_PRIORITY_BELOW_NORMAL, ObservedThreadPriority::kObservedLow},
      {THREAD_PRIORITY_NORMAL, ObservedThreadPriority::kObservedNormal},
      {THREAD_PRIORITY_ABOVE_NORMAL, ObservedThreadPriority::kObservedHigh},
      {THREAD_PRIORITY_HIGHEST, ObservedThreadPriority::kObservedHigh},
      {3, ObservedThreadPriority::kObservedNormal},
      {4, ObservedThreadPriority::kObservedLow},
      {THREAD_PRIORITY_TIME_CRITICAL, ObservedThreadPriority::kObservedTimeCritical},
      {static_cast<int>(THREAD_PRIORITY_ERROR_RETURN), ObservedThreadPriority::kObservedNormal},
  };
  // Priorities fold into four levels. Idle through below normal are low, and above normal and
  // highest are high. Time critical has its own level, and the error-return value counts as
  // normal.
  for (const Case& c : cases) {
    EXPECT_EQ(internal::ObservedPriorityFromWindows(c.windows_priority), c.observed)
        << c.windows_priority;
  }
}

// Fake system calls that log what they are asked.
std::vector<std::string> g_calls;
// Whether the fake accepts a request to enter background mode.
bool g_background_accepted = false;
// The value FakeGetThreadPriority reports; FakeSetThreadPriority updates it.
int g_priority = THREAD_PRIORITY_NORMAL;

// Logs the value, then acts on it. Background begin fails unless accepted, and once accepted reads
// back as idle. Background end leaves the priority as it is. Any other value becomes the current
// priority.
BOOL WINAPI FakeSetThreadPriority(HANDLE /*thread*/, int priority) {
  g_calls.push_back("priority " + std::to_string(priority));
  if (priority == THREAD_MODE_BACKGROUND_BEGIN) {
    if (!g_background_accepted) return FALSE;
    g_priority = THREAD_PRIORITY_IDLE;
  } else if (priority != THREAD_MODE_BACKGROUND_END) {
    g_priority = priority;
  }
  return TRUE;
}

int WINAPI FakeGetThreadPriority(HANDLE /*thread*/) { return g_priority; }

BOOL WINAPI FakeSetThreadInformation(HANDLE /*thread*/, THREAD_INFORMATION_CLASS information_class,
                                     void* information, DWORD size) {
  const auto* state = static_cast<internal::ThreadPowerThrottlingState*>(information);
  // The class, the size and the three state fields go into one string, so each expectation
  // compares the whole call.
  g_calls.push_back("information " + std::to_string(information_class) + " size " +
                    std::to_string(size) + " version " + std::to_string(state->version) +
                    " control " + std::to_string(state->control_mask) + " state " +
                    std::to_string(state->state_mask));
  return TRUE;
}

TEST(PlatformThreadTest, ThreadTypeSystemCalls) {
  // 131072 is THREAD_MODE_BACKGROUND_END; the 65536 in the cases is THREAD_MODE_BACKGROUND_BEGIN.
  const std::string kLeaveBackground = "priority 131072";
  // Throttling on sets both the control mask and the state mask to 1; off leaves both at 0.
  const std::string kThrottled = "information 3 size 12 version 1 control 1 state 1";
  const std::string kNotThrottled = "information 3 size 12 version 1 control 0 state 0";
  struct Case {
    ThreadType type;
    MessagePumpType pump;
    bool background_accepted;
    std::vector<std::string> calls;
  } const cases[] = {
      {ThreadType::kIdleBackground, kDefaultPump, true, {"priority 65536", kThrottled}},
      {ThreadType::kIdleBackground,
       kDefaultPump,
       false,
       {"priority 65536", "priority -2", kThrottled}},
      {ThreadType::kEfficiencyNormal,
       kDefaultPump,
       false,
       {kLeaveBackground, "priority 0", kThrottled}},
      {ThreadType::kNormal, kDefaultPump, false, {kLeaveBackground, "priority 0", kNotThrottled}},
      {ThreadType::kAboveNormalExceptUi,
       kDefaultPump,
       false,
       {kLeaveBackground, "priority 1", kNotThrottled}},
      {ThreadType::kAboveNormalExceptUi,
       kIoPump,
       false,
       {kLeaveBackground, "priority 1", kNotThrottled}},
      // A window-message pump's thread keeps its priority.
      {ThreadType::kAboveNormalExceptUi, kWindowMessagePump, false, {kNotThrottled}},
      {ThreadType::kAboveNormal,
       kWindowMessagePump,
       false,
       {kLeaveBackground, "priority 1", kNotThrottled}},
      {ThreadType::kTimeCritical,
       kDefaultPump,
       false,
       {kLeaveBackground, "priority 15", kNotThrottled}},
  };
  const internal::ThreadTypeCalls calls = {&FakeSetThreadPriority, &FakeGetThreadPriority,
                                           &FakeSetThreadInformation};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.type) << " on pump " << static_cast<int>(c.pump)
                 << ", background accepted " << c.background_accepted);
    g_calls.clear();
    // Reset because the fake keeps each priority it is given, and a case could otherwise read the
    // previous case's value.
    g_priority = THREAD_PRIORITY_NORMAL;
    g_background_accepted = c.background_accepted;
    // Expected order: each non-idle type leaves background mode, sets its priority, then sets
    // throttling. Idle background enters background mode, falls back to priority -2 if refused,
    // then throttles. Only kIdleBackground and kEfficiencyNormal throttle.
    internal::SetThreadTypeImpl(c.type, c.pump, calls);
    EXPECT_EQ(g_calls, c.calls);
  }

  // Without power throttling only the priority changes.
  g_calls.clear();
  const internal::ThreadTypeCalls without_throttling = {&FakeSetThreadPriority,
                                                        &FakeGetThreadPriority, nullptr};
  // With a null SetThreadInformation no throttling call is made, and the priority steps stay the
  // same.
  internal::SetThreadTypeImpl(ThreadType::kEfficiencyNormal, kDefaultPump, without_throttling);
  EXPECT_EQ(g_calls, (std::vector<std::string>{kLeaveBackground, "priority 0"}));
}

// Atomic because vectored handlers serve the whole process and can run on any raising thread.
std::atomic<int> g_name_exceptions_seen{0};

// Stands in front of winpthreads' own handler, which would continue the
// exception too: whatever reaches this handler was not taken by ours.
LONG CALLBACK CountNameExceptions(EXCEPTION_POINTERS* exception) {
  // Other exception codes pass on to the next handler untouched.
  if (exception->ExceptionRecord->ExceptionCode != 0x406D1388) return EXCEPTION_CONTINUE_SEARCH;
  g_name_exceptions_seen.fetch_add(1);
  // Resumes after the raise instead of letting the exception go on unhandled.
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Without a debugger the raise is continued by a handler of its own, put in
// front of every other for the raise only.
TEST(PlatformThreadTest, ThreadNameExceptionContinuesWithoutADebugger) {
  // The expected counts hold only when no debugger is attached.
  ASSERT_FALSE(::IsDebuggerPresent());
  // A first argument of 1 puts this handler at the front of the vectored chain as it stands now.
  void* const counter = ::AddVectoredExceptionHandler(1, &CountNameExceptions);
  ASSERT_NE(counter, nullptr);
  g_name_exceptions_seen.store(0);
  internal::RaiseThreadNameException("no debugger here");
  // Zero means RaiseThreadNameException's own handler, ahead of ours, continued the raise.
  EXPECT_EQ(g_name_exceptions_seen.load(), 0);
  // Its handler is gone afterwards: the same exception reaches ours.
  ::RaiseException(0x406D1388, 0, 0, nullptr);
  EXPECT_EQ(g_name_exceptions_seen.load(), 1);
  ::RemoveVectoredExceptionHandler(counter);
}

}  // namespace
}  // namespace base
