/*
 * Tests of MessagePumpForUI that run on the test thread's own message queue. Each test posts
 * Windows messages to a logging message-only window, or kicks to the pump's window, then runs the
 * pump with a scripted delegate. The checks cover the order of messages and DoWork calls, how many
 * kicks stay queued, the problem counts in the process-wide histogram, and how the pump behaves
 * inside a foreign GetMessage loop. All tests share one thread queue, so TearDown empties it after
 * each test.
 */
#include "base/message_loop/message_pump_for_ui.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/message_loop/message_pump_test_support.h"
#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/threading/platform_thread.h"
#include "base/win/message_window.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::DelayedWork;
using test::ImmediateWork;
using test::NoWork;
using test::ScriptedPumpDelegate;

constexpr UINT kTestMessage = WM_APP + 7;

// Returns 0 while no problem has been recorded in this process, since the histogram does not exist
// yet. Counts add up across tests, so each test compares a value taken before with one taken
// after.
int64_t ProblemCount(MessageLoopProblem problem) {
  const HistogramBase* histogram = StatisticsRecorder::FindHistogram("Solvane.MessageLoopProblem");
  return histogram == nullptr
             ? 0
             : histogram->SnapshotSamples()->GetCount(static_cast<int32_t>(problem));
}

// Removes and counts the kick messages queued for `pump`.
int TakeKickMessages(const MessagePumpForUI& pump) {
  int kicks = 0;
  MSG message;
  // Filtering by the pump's window and the kick message range leaves every other message in the
  // queue.
  while (::PeekMessageW(&message, pump.window_for_testing(), MessagePumpForUI::kKickMessage,
                        MessagePumpForUI::kKickMessage, PM_REMOVE)) {
    ++kicks;
  }
  return kicks;
}

// Empties the thread's queue (a WM_QUIT included) so tests do not leak into
// each other.
void DrainThreadQueue() {
  MSG message;
  // A null window and a 0..0 range match every message of the thread, so the loop stops only when
  // the queue is empty.
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// A window of the test whose messages are logged.
class LoggingWindow {
 public:
  // The window is created on the test thread, so its messages land in the same queue the pump
  // reads.
  explicit LoggingWindow(std::vector<std::string>* log) : log_(log) {
    EXPECT_TRUE(window_.CreateMessageOnly(BindRepeating(&LoggingWindow::OnMessage, this)));
  }
  HWND hwnd() const { return window_.hwnd(); }

 private:
  bool OnMessage(UINT message, WPARAM wparam, LPARAM /*lparam*/, LRESULT* result) {
    // Returning false leaves every other message to default handling.
    if (message != kTestMessage) return false;
    log_->push_back("message " + std::to_string(wparam));
    *result = 0;
    return true;
  }

  std::vector<std::string>* const log_;
  MessageWindow window_;
};

class MessagePumpForUITest : public ::testing::Test {
 protected:
  void TearDown() override { DrainThreadQueue(); }
};

TEST_F(MessagePumpForUITest, ManyConcurrentScheduleWorkCallsQueueOneKick) {
  MessagePumpForUI pump;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  // Eight threads make 200 calls each, 1600 ScheduleWork calls in all. The spin on `go` lines up
  // their start so the calls contend.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      for (int j = 0; j < 200; ++j) pump.ScheduleWork();
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  // The pump never runs, so no kick is ever taken; all 1600 calls must have collapsed into one
  // queued kick.
  EXPECT_EQ(TakeKickMessages(pump), 1);
}

TEST_F(MessagePumpForUITest, ScheduleWorkFromAnotherThreadWakesTheWait) {
  MessagePumpForUI pump;
  const base::test::PumpCallCounts counts = base::test::RunUntilScheduledFromAnotherThread(pump);
  // One DoWork runs before the wait and at least one more after the cross-thread kick wakes it.
  EXPECT_GE(counts.do_work_calls, 2);
  EXPECT_GE(counts.will_wait_calls, 1);
}

TEST_F(MessagePumpForUITest, TakenKickAllowsTheNextOne) {
  MessagePumpForUI pump;
  base::test::ExpectTakingTheWakeUpAllowsTheNextOne(pump);
}

// One Windows message and one batch of tasks alternate, so neither starves
// the other.
TEST_F(MessagePumpForUITest, MessagesAndWorkAlternate) {
  std::vector<std::string> log;
  LoggingWindow window(&log);
  MessagePumpForUI pump;
  ScriptedPumpDelegate delegate;
  // All three messages are queued before Run starts.
  for (int i = 0; i < 3; ++i) ::PostMessageW(window.hwnd(), kTestMessage, i, 0);
  delegate.do_work = [&] {
    log.push_back("work");
    // DoWork always returns immediate work, so the pump never goes idle; the fourth call ends the
    // run after the messages have run out.
    if (delegate.do_work_calls == 4) pump.Quit();
    return ImmediateWork();
  };
  pump.Run(&delegate);
  const std::vector<std::string> expected = {"message 0", "work", "message 1", "work",
                                             "message 2", "work", "work"};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(delegate.idle_calls, 0);
}

// A message that replaces a taken kick is dispatched, and a new kick keeps
// tasks running should it start a nested loop.
TEST_F(MessagePumpForUITest, KickIsReplacedByTheNextMessage) {
  std::vector<std::string> log;
  LoggingWindow window(&log);
  MessagePumpForUI pump;
  ScriptedPumpDelegate delegate;
  // The kick is queued ahead of the test message, so the test message is the one processed in the
  // kick's place.
  pump.ScheduleWork();
  ::PostMessageW(window.hwnd(), kTestMessage, 5, 0);
  delegate.do_work = [&] {
    log.push_back("work");
    pump.Quit();
    return NoWork();
  };
  pump.Run(&delegate);
  const std::vector<std::string> expected = {"message 5", "work"};
  EXPECT_EQ(log, expected);
  // Exactly one kick is left behind, because the pump queued a new one when it processed the
  // replacement message.
  EXPECT_EQ(TakeKickMessages(pump), 1);
}

TEST_F(MessagePumpForUITest, StrayQuitMessageIsCountedAndDropped) {
  MessagePumpForUI pump;
  ScriptedPumpDelegate delegate;
  const int64_t before = ProblemCount(MessageLoopProblem::kQuitMessageSeen);
  ::PostQuitMessage(3);
  delegate.do_work = [&] {
    if (delegate.do_work_calls == 2) pump.Quit();
    return ImmediateWork();
  };
  pump.Run(&delegate);
  EXPECT_EQ(ProblemCount(MessageLoopProblem::kQuitMessageSeen), before + 1);
  MSG message;
  // The stray quit was consumed, not posted again.
  EXPECT_FALSE(::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST_F(MessagePumpForUITest, QuitMessageFoundInPlaceOfAKickIsPutBack) {
  MessagePumpForUI pump;
  ScriptedPumpDelegate delegate;
  const int64_t before = ProblemCount(MessageLoopProblem::kQuitMessageSeen);
  pump.ScheduleWork();
  ::PostQuitMessage(9);
  delegate.do_work = [&] {
    pump.Quit();
    return NoWork();
  };
  pump.Run(&delegate);
  // A quit that is put back is not counted as a problem.
  EXPECT_EQ(ProblemCount(MessageLoopProblem::kQuitMessageSeen), before);
  MSG message;
  ASSERT_TRUE(::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  // The exit code 9 survives being put back.
  EXPECT_EQ(message.wParam, 9u);
}

TEST_F(MessagePumpForUITest, WaitsForDelayedWorkWithoutBeingWoken) {
  MessagePumpForUI pump;
  ScriptedPumpDelegate delegate;
  delegate.do_work = [&] {
    if (delegate.do_work_calls == 2) {
      pump.Quit();
      return NoWork();
    }
    const MonotonicTime now = MonotonicTime::Now();
    // Nothing wakes the pump, so the second DoWork can only come from the 30 ms wait timing out.
    return DelayedWork(now + Duration::FromMilliseconds(30), now);
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 2);
  // Idle work runs once, before the single wait.
  EXPECT_EQ(delegate.idle_calls, 1);
  EXPECT_GE(delegate.will_wait_calls, 1);
}

TEST_F(MessagePumpForUITest, QuitEndsOnlyTheInnermostRun) {
  MessagePumpForUI pump;
  base::test::ExpectQuitEndsOnlyTheInnermostRun(pump);
}

TEST_F(MessagePumpForUITest, KickWhileNotRunningAllowsTheNextOne) {
  MessagePumpForUI pump;
  pump.ScheduleWork();
  MSG message;
  ASSERT_TRUE(::PeekMessageW(&message, pump.window_for_testing(), MessagePumpForUI::kKickMessage,
                             MessagePumpForUI::kKickMessage, PM_REMOVE));
  ::DispatchMessageW(&message);  // A foreign loop, with the pump not running.
  pump.ScheduleWork();
  EXPECT_EQ(TakeKickMessages(pump), 1);
}

TEST_F(MessagePumpForUITest, FailedKickIsRecordedAndRetried) {
  MessagePumpForUI pump;
  ::DestroyWindow(pump.window_for_testing());
  const int64_t before = ProblemCount(MessageLoopProblem::kMessagePostError);
  pump.ScheduleWork();
  pump.ScheduleWork();  // Not swallowed by a pending flag left set.
  // Each failed post is recorded once: 2 calls add 2.
  EXPECT_EQ(ProblemCount(MessageLoopProblem::kMessagePostError), before + 2);
}

// A foreign message loop (a modal dialog's) that runs until `done`.
void RunForeignLoop(const bool& done) {
  MSG message;
  // GetMessage returns 0 for WM_QUIT and -1 on error; both end the loop. `done` is read only
  // between messages, so setting it takes effect once the current dispatch returns.
  while (!done && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

TEST_F(MessagePumpForUITest, ForeignLoopKeepsRunningImmediateWork) {
  MessagePumpForUI pump;
  ScriptedPumpDelegate delegate;
  bool done = false;
  // Call 1 enters the foreign loop. Calls 2 and 3 return immediate work, so each one leads to
  // another kick. Call 4 sets `done` and asks for nothing more, which makes 4 calls in all.
  delegate.do_work = [&] {
    if (delegate.do_work_calls == 1) {
      pump.ScheduleWork();
      RunForeignLoop(done);
      pump.Quit();
      return NoWork();
    }
    // Called back through kicks the foreign loop dispatches.
    if (delegate.do_work_calls == 4) {
      done = true;
      return NoWork();
    }
    return ImmediateWork();
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 4);
}

TEST_F(MessagePumpForUITest, ForeignLoopRunsDelayedWorkFromTheNativeTimer) {
  MessagePumpForUI pump;
  ScriptedPumpDelegate delegate;
  bool done = false;
  int will_wait_before_timer = 0;
  delegate.do_work = [&] {
    switch (delegate.do_work_calls) {
      case 1:
        pump.ScheduleWork();
        RunForeignLoop(done);
        pump.Quit();
        return NoWork();
      case 2: {
        // From the foreign loop's kick: only a timer can call back now.
        const MonotonicTime now = MonotonicTime::Now();
        // Nothing but the native timer can produce call 3, after about 20 ms.
        return DelayedWork(now + Duration::FromMilliseconds(20), now);
      }
      default:
        // This is read in the timer's callback, before the foreign loop ends and the pump's own
        // loop runs again.
        will_wait_before_timer = delegate.will_wait_calls;
        done = true;
        return NoWork();
    }
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 3);
  EXPECT_EQ(will_wait_before_timer, 1);
}

// Inside a foreign loop a changed delayed run time arms the native timer;
// nothing else would call the pump back.
TEST_F(MessagePumpForUITest, ScheduleWakeAtInAForeignLoopArmsTheTimer) {
  MessagePumpForUI pump;
  ScriptedPumpDelegate delegate;
  bool done = false;
  delegate.do_work = [&] {
    switch (delegate.do_work_calls) {
      case 1:
        pump.ScheduleWork();
        RunForeignLoop(done);
        pump.Quit();
        return NoWork();
      case 2: {
        const MonotonicTime now = MonotonicTime::Now();
        // The call returns NoWork, so only the timer armed here can bring about call 3.
        pump.ScheduleWakeAt(DelayedWork(now + Duration::FromMilliseconds(5), now));
        return NoWork();
      }
      default:
        done = true;
        return NoWork();
    }
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 3);
}

}  // namespace
}  // namespace base
