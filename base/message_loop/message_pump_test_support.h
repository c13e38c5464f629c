// A scripted `MessagePumpDelegate` for driving pumps in tests without a
// thread controller.

#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_TEST_SUPPORT_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_TEST_SUPPORT_H_

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "base/message_loop/message_pump.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"

namespace base::test {

// A named pipe whose server end does overlapped I/O and whose client end
// reads and writes synchronously; both ends are invalid when it could not be
// made.
struct OverlappedPipe {
  OwnedHandle server;
  OwnedHandle client;
};

inline OverlappedPipe MakeOverlappedPipe() {
  static std::atomic<int> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\solvane_io_pump_test." +
                            std::to_wstring(::GetCurrentProcessId()) + L"." +
                            std::to_wstring(counter.fetch_add(1));
  OverlappedPipe pipe;
  pipe.server = OwnedHandle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  pipe.client = OwnedHandle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
  return pipe;
}

// Work that is ready now.
inline NextWorkDue ImmediateWork() { return NextWorkDue{}; }
// No work pending at all.
inline NextWorkDue NoWork() { return NextWorkDue{MonotonicTime::Max(), MonotonicTime(), false}; }
// Delayed work due at `run_time`, measured from `recent_now`.
inline NextWorkDue DelayedWork(MonotonicTime run_time, MonotonicTime recent_now) {
  return NextWorkDue{run_time, recent_now, false};
}

// Calls `do_work` and `do_idle_work` (defaults: nothing pending, no idle
// work) and counts every call. Thread-affine like a real controller.
class ScriptedPumpDelegate : public MessagePumpDelegate {
 public:
  NextWorkDue DoWork() override {
    ++do_work_calls;
    return do_work ? do_work() : NoWork();
  }
  bool DoIdleWork() override {
    ++idle_calls;
    return do_idle_work ? do_idle_work() : false;
  }
  void WillWaitForWork() override { ++will_wait_calls; }
  void NativeWorkBegins() override { ++native_depth; }
  void NativeWorkEnds() override {
    --native_depth;
    ++native_units;
  }

  std::function<NextWorkDue()> do_work;
  std::function<bool()> do_idle_work;
  int do_work_calls = 0;
  int idle_calls = 0;
  int will_wait_calls = 0;
  // Open native-work units, and how many ended.
  int native_depth = 0;
  int native_units = 0;
};

// Runs `pump` nested inside its own outer run: a quit inside the inner run
// must end only that run, and the outer run goes on until it quits itself.
inline void ExpectQuitEndsOnlyTheInnermostRun(MessagePump& pump) {
  ScriptedPumpDelegate inner;
  inner.do_work = [&] {
    pump.Quit();
    return ImmediateWork();
  };
  ScriptedPumpDelegate outer;
  outer.do_work = [&] {
    if (outer.do_work_calls == 1) pump.Run(&inner);
    if (outer.do_work_calls == 2) pump.Quit();
    return ImmediateWork();
  };
  pump.Run(&outer);
  EXPECT_EQ(inner.do_work_calls, 1);
  EXPECT_EQ(outer.do_work_calls, 2);
}

// Runs `pump` with nothing to do until another thread calls ScheduleWork
// 30 ms later and the next DoWork quits; returns the delegate's counts.
struct PumpCallCounts {
  int do_work_calls;
  int idle_calls;
  int will_wait_calls;
};
inline PumpCallCounts RunUntilScheduledFromAnotherThread(MessagePump& pump) {
  ScriptedPumpDelegate delegate;
  std::atomic<bool> scheduled{false};
  delegate.do_work = [&] {
    if (scheduled.load()) pump.Quit();
    return NoWork();
  };
  std::thread waker([&] {
    PlatformThread::Sleep(Duration::FromMilliseconds(30));
    scheduled = true;
    pump.ScheduleWork();
  });
  pump.Run(&delegate);
  waker.join();
  return {delegate.do_work_calls, delegate.idle_calls, delegate.will_wait_calls};
}

// Each DoWork after a wake-up asks for another from a foreign thread; a pump
// that never cleared its pending flag would hang on the second.
inline void ExpectTakingTheWakeUpAllowsTheNextOne(MessagePump& pump) {
  ScriptedPumpDelegate delegate;
  std::atomic<int> wakes{0};
  std::thread waker;
  delegate.do_work = [&] {
    if (delegate.do_work_calls == 4) {
      pump.Quit();
      return NoWork();
    }
    if (waker.joinable()) waker.join();
    waker = std::thread([&] {
      ++wakes;
      pump.ScheduleWork();
    });
    return NoWork();
  };
  pump.Run(&delegate);
  if (waker.joinable()) waker.join();
  EXPECT_EQ(wakes.load(), 3);
}

}  // namespace base::test

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_TEST_SUPPORT_H_
