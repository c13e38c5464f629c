/*
 * Tests of the MessagePump factory, of internal::GetSleepTimeoutMs, and of MessagePumpDefault. The
 * default-pump tests drive the pump with a scripted delegate. They check the order of DoWork, idle
 * work and waits, quits from nested runs, cross-thread wake-ups, and that a delayed wake-up is
 * never early.
 */
#include "base/message_loop/message_pump.h"

#include <atomic>
#include <thread>

#include "base/message_loop/message_pump_default.h"
#include "base/message_loop/message_pump_for_io.h"
#include "base/message_loop/message_pump_for_ui.h"
#include "base/message_loop/message_pump_test_support.h"
#include "base/message_loop/message_pump_win.h"
#include "base/synchronization/wait_timeout.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::DelayedWork;
using test::ImmediateWork;
using test::NoWork;
using test::ScriptedPumpDelegate;

TEST(MessagePumpTest, CreateMakesThePumpOfEachType) {
  std::unique_ptr<MessagePump> pump = MessagePump::Create(MessagePumpType::kDefault);
  EXPECT_NE(dynamic_cast<MessagePumpDefault*>(pump.get()), nullptr);
  pump = MessagePump::Create(MessagePumpType::kUi);
  EXPECT_NE(dynamic_cast<MessagePumpForUI*>(pump.get()), nullptr);
  pump = MessagePump::Create(MessagePumpType::kIo);
  EXPECT_NE(dynamic_cast<MessagePumpForIO*>(pump.get()), nullptr);
  // Custom pumps come from their own factory; unknown values make nothing.
  EXPECT_EQ(MessagePump::Create(MessagePumpType::kCustom), nullptr);
  // Values outside the enum's named cases return null, just as kCustom does.
  EXPECT_EQ(MessagePump::Create(static_cast<MessagePumpType>(4)), nullptr);
  EXPECT_EQ(MessagePump::Create(static_cast<MessagePumpType>(-1)), nullptr);
}

TEST(GetSleepTimeoutMsTest, ConvertsTheRemainingTime) {
  // A fixed `now` keeps every case independent of the real clock.
  const MonotonicTime now = MonotonicTime::FromInternalValue(1'000'000'000);
  struct Case {
    MonotonicTime run_time;
    uint32_t expected;
  } const cases[] = {
      {MonotonicTime::Max(), kInfiniteWaitMilliseconds},
      {now, 0},
      {now - Duration::FromSeconds(1), 0},
      {now + Duration::FromMicroseconds(1), 1},  // Rounded up, never early.
      {now + Duration::FromMicroseconds(1500), 2},
      {now + Duration::FromMilliseconds(250), 250},
      {now + Duration::FromMilliseconds(0xFFFFFFFE), 0xFFFFFFFE},
      // Beyond 32 bits a finite time must stay a finite wait.
      {now + Duration::FromMilliseconds(0xFFFFFFFF), kMaxFiniteWaitMilliseconds},
      {now + Duration::FromDays(60), kMaxFiniteWaitMilliseconds},
      {MonotonicTime::Max() - Duration::FromMicroseconds(1), kMaxFiniteWaitMilliseconds},
  };
  for (const Case& c : cases) {
    // The streamed difference in microseconds shows which case failed.
    EXPECT_EQ(internal::GetSleepTimeoutMs(c.run_time, now), c.expected)
        << (c.run_time - now).InMicroseconds();
  }
}

TEST(GetSleepTimeoutMsTest, MeasuresFromTheClockWithoutARecentReading) {
  const MonotonicTime run_time = MonotonicTime::Now() + Duration::FromSeconds(10);
  // A null recent reading makes the function read the clock itself. Almost no time passes between
  // the two readings, so the result lies just under or at 10000 ms.
  const uint32_t timeout = internal::GetSleepTimeoutMs(run_time, MonotonicTime());
  EXPECT_GT(timeout, 9000u);
  EXPECT_LE(timeout, 10000u);
}

TEST(MessagePumpDefaultTest, QuitFromDoWorkStopsBeforeIdleWork) {
  MessagePumpDefault pump;
  ScriptedPumpDelegate delegate;
  delegate.do_work = [&] {
    // Only immediate work is returned, so the third call's quit ends the run with no idle call.
    if (delegate.do_work_calls == 3) pump.Quit();
    return ImmediateWork();
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 3);
  // Immediate work never reaches idle work or a wait.
  EXPECT_EQ(delegate.idle_calls, 0);
}

TEST(MessagePumpDefaultTest, IdleWorkRunsWhenNothingIsImmediate) {
  MessagePumpDefault pump;
  ScriptedPumpDelegate delegate;
  // More idle work loops back to DoWork without waiting; a quit from idle
  // work stops before the wait.
  delegate.do_idle_work = [&] {
    // With the default NoWork, each DoWork is followed by idle work. Returning true goes back to
    // DoWork without waiting, and the second idle call quits: 2 of each.
    if (delegate.idle_calls == 2) pump.Quit();
    return true;
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 2);
  EXPECT_EQ(delegate.idle_calls, 2);
}

TEST(MessagePumpDefaultTest, ScheduleWorkFromAnotherThreadEndsAnEndlessWait) {
  MessagePumpDefault pump;
  const base::test::PumpCallCounts counts = base::test::RunUntilScheduledFromAnotherThread(pump);
  // DoWork, then idle work, then the wait. The kick from the other thread wakes the wait, and the
  // second DoWork quits before idle work runs again.
  EXPECT_EQ(counts.do_work_calls, 2);
  EXPECT_EQ(counts.idle_calls, 1);
}

TEST(MessagePumpDefaultTest, ScheduleWorkBeforeRunIsKept) {
  MessagePumpDefault pump;
  ScriptedPumpDelegate delegate;
  // This signal arrives before any wait starts, so the first wait must still see it.
  pump.ScheduleWork();
  delegate.do_work = [&] {
    if (delegate.do_work_calls == 2) pump.Quit();
    return NoWork();
  };
  pump.Run(&delegate);  // Returns only if the early signal woke the wait.
  EXPECT_EQ(delegate.do_work_calls, 2);
}

// The delayed wake-up is never early, whether the delegate hands over a
// clock reading (possibly an old one) or none.
TEST(MessagePumpDefaultTest, DelayedWakeUpIsNeverEarly) {
  const Duration delay = Duration::FromMilliseconds(30);
  struct Case {
    const char* name;
    Duration reading_age;  // How old the reading is; Max() hands none over.
  } const cases[] = {
      {"fresh reading", Duration()},
      {"old reading", Duration::FromMilliseconds(20)},
      {"no reading", Duration::Max()},
  };
  for (const Case& c : cases) {
    MessagePumpDefault pump;
    ScriptedPumpDelegate delegate;
    MonotonicTime due;
    MonotonicTime woken;
    delegate.do_work = [&] {
      if (delegate.do_work_calls == 2) {
        woken = MonotonicTime::Now();
        pump.Quit();
        return NoWork();
      }
      const MonotonicTime now = MonotonicTime::Now();
      due = now + delay;
      // The "no reading" case hands over a null time, so the pump must read the clock itself.
      if (c.reading_age.is_max()) return DelayedWork(due, MonotonicTime());
      // Counted from a 20 ms old reading, the run time is 50 ms away, so an old reading can make
      // the wait late but never early.
      return DelayedWork(due, now - c.reading_age);
    };
    pump.Run(&delegate);
    EXPECT_GE(woken, due) << c.name;
    EXPECT_EQ(delegate.do_work_calls, 2) << c.name;
  }
}

TEST(MessagePumpDefaultTest, QuitEndsOnlyTheInnermostRun) {
  MessagePumpDefault pump;
  base::test::ExpectQuitEndsOnlyTheInnermostRun(pump);
}

TEST(MessagePumpDefaultTest, CallsNoNativeOrWaitHooks) {
  MessagePumpDefault pump;
  ScriptedPumpDelegate delegate;
  delegate.do_work = [&] {
    if (delegate.do_work_calls == 2) pump.Quit();
    // Even with a delayed wait in between, the default pump calls neither the wait hook nor the
    // native-work hooks.
    return DelayedWork(MonotonicTime::Now() + Duration::FromMilliseconds(1), MonotonicTime());
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.will_wait_calls, 0);
  EXPECT_EQ(delegate.native_units, 0);
}

}  // namespace
}  // namespace base
