/*
 * Exercises the I/O pump against real overlapped pipes and hand-posted packets. The tests cover
 * completions on the pump thread with their byte counts, cancellation, reads chained from a
 * completion, and telling the wake-up packet apart. They also cover collapsing concurrent
 * ScheduleWork calls, timed waits and error reporting. RecordingHandler logs each completion,
 * including the delegate's native-work depth inside the handler, and its on_completed hook usually
 * quits the pump.
 */
#include "base/message_loop/message_pump_for_io.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/location/code_location.h"
#include "base/message_loop/message_pump_test_support.h"
#include "base/test/exit_code.h"
#include "base/threading/platform_thread.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::ImmediateWork;
using test::NoWork;
using test::ScriptedPumpDelegate;

// A blocking write that fails the test unless every byte goes out in one call.
void WriteAll(HANDLE file, const std::string& data) {
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
  ASSERT_EQ(written, data.size());
}

// Records every completion; `on_completed` may start the next operation or
// quit the pump.
class RecordingHandler : public IOHandler {
 public:
  struct Completion {
    IOContext* context;
    uint32_t bytes;
    uint32_t error;
    uint32_t thread_id;
    int native_depth;  // Of the delegate, inside the handler.
  };

  explicit RecordingHandler(const ScriptedPumpDelegate* delegate = nullptr)
      : IOHandler(FROM_HERE), delegate_(delegate) {}

  void OnIOCompleted(IOContext* context, uint32_t bytes, uint32_t error) override {
    completions.push_back({context, bytes, error, PlatformThread::CurrentId(),
                           delegate_ != nullptr ? delegate_->native_depth : -1});
    if (on_completed) on_completed();
  }

  std::vector<Completion> completions;
  std::function<void()> on_completed;

 private:
  const ScriptedPumpDelegate* const delegate_;
};

// Starts an overlapped read that must stay pending.
void StartRead(HANDLE file, char* buffer, DWORD size, IOContext* context) {
  // With a null byte-count pointer and an overlapped context, a read with no data yet returns
  // FALSE and sets ERROR_IO_PENDING. Data already in the pipe fails this helper.
  ASSERT_FALSE(::ReadFile(file, buffer, size, nullptr, context));
  ASSERT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
}

TEST(MessagePumpForIOTest, ReadCompletesOnThePumpThreadWithItsByteCount) {
  MessagePumpForIO pump;
  ScriptedPumpDelegate delegate;
  RecordingHandler handler(&delegate);
  test::OverlappedPipe pipe = test::MakeOverlappedPipe();
  ASSERT_TRUE(pipe.server.IsValid());
  ASSERT_TRUE(pipe.client.IsValid());
  ASSERT_EQ(pump.RegisterIOHandler(pipe.server.get(), &handler), S_OK);

  char buffer[64] = {};
  IOContext context;
  StartRead(pipe.server.get(), buffer, sizeof(buffer), &context);
  handler.on_completed = [&] { pump.Quit(); };
  std::thread writer([&] {
    // The delay lets Run reach its blocking wait on the port before the data arrives.
    PlatformThread::Sleep(Duration::FromMilliseconds(20));
    WriteAll(pipe.client.get(), "hello pump");
  });
  pump.Run(&delegate);
  writer.join();

  ASSERT_EQ(handler.completions.size(), 1u);
  const RecordingHandler::Completion& completion = handler.completions[0];
  EXPECT_EQ(completion.context, &context);
  // 10 is the length of "hello pump".
  EXPECT_EQ(completion.bytes, 10u);
  EXPECT_EQ(completion.error, 0u);
  EXPECT_EQ(completion.thread_id, PlatformThread::CurrentId());
  EXPECT_EQ(std::string(buffer, completion.bytes), "hello pump");
  // The completion is one unit of native work, closed after the handler.
  EXPECT_EQ(completion.native_depth, 1);
  EXPECT_EQ(delegate.native_depth, 0);
  EXPECT_GE(delegate.native_units, 1);
}

TEST(MessagePumpForIOTest, CancelledReadCompletesWithOperationAborted) {
  MessagePumpForIO pump;
  ScriptedPumpDelegate delegate;
  RecordingHandler handler;
  test::OverlappedPipe pipe = test::MakeOverlappedPipe();
  ASSERT_EQ(pump.RegisterIOHandler(pipe.server.get(), &handler), S_OK);

  char buffer[16];
  IOContext context;
  StartRead(pipe.server.get(), buffer, sizeof(buffer), &context);
  // Cancelling queues the completion packet before Run starts, so the first zero-timeout probe
  // delivers it.
  ASSERT_TRUE(::CancelIoEx(pipe.server.get(), &context));
  handler.on_completed = [&] { pump.Quit(); };
  pump.Run(&delegate);

  ASSERT_EQ(handler.completions.size(), 1u);
  EXPECT_EQ(handler.completions[0].context, &context);
  EXPECT_EQ(handler.completions[0].error, static_cast<uint32_t>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(handler.completions[0].bytes, 0u);
}

TEST(MessagePumpForIOTest, HandlerMayStartTheNextReadFromItsCompletion) {
  MessagePumpForIO pump;
  ScriptedPumpDelegate delegate;
  RecordingHandler handler;
  test::OverlappedPipe pipe = test::MakeOverlappedPipe();
  ASSERT_EQ(pump.RegisterIOHandler(pipe.server.get(), &handler), S_OK);

  // A 4-byte buffer splits the 8 written bytes into exactly two completions.
  char buffer[4];
  IOContext context;
  StartRead(pipe.server.get(), buffer, sizeof(buffer), &context);
  std::string received;
  handler.on_completed = [&] {
    received.append(buffer, handler.completions.back().bytes);
    if (received.size() == 8) {
      pump.Quit();
      return;
    }
    // The pipe may already hold the rest; then the read completes at once
    // but still arrives through the port.
    context = IOContext();
    const BOOL done = ::ReadFile(pipe.server.get(), buffer, sizeof(buffer), nullptr, &context);
    EXPECT_TRUE(done || ::GetLastError() == ERROR_IO_PENDING);
  };
  // The first read is already pending, so this write completes it with 4 bytes. The second read
  // may then complete at once.
  WriteAll(pipe.client.get(), "abcdefgh");
  pump.Run(&delegate);
  EXPECT_EQ(received, "abcdefgh");
  EXPECT_EQ(handler.completions.size(), 2u);
}

TEST(MessagePumpForIOTest, OnlyTheExactWakeUpPacketIsTakenAsAWakeUp) {
  MessagePumpForIO pump;
  ScriptedPumpDelegate delegate;
  RecordingHandler handler;
  // A handler's packet whose overlapped pointer happens to be the pump's
  // address is still the handler's.
  ASSERT_TRUE(::PostQueuedCompletionStatus(pump.port_for_testing(), 7,
                                           reinterpret_cast<ULONG_PTR>(&handler),
                                           reinterpret_cast<OVERLAPPED*>(&pump)));
  // The packet is in the port before Run, so the first probe takes it.
  handler.on_completed = [&] { pump.Quit(); };
  pump.Run(&delegate);
  ASSERT_EQ(handler.completions.size(), 1u);
  EXPECT_EQ(handler.completions[0].bytes, 7u);
  // The context handed over is the pump's address, which shows that the packet took the handler
  // path.
  EXPECT_EQ(reinterpret_cast<void*>(handler.completions[0].context), static_cast<void*>(&pump));
}

TEST(MessagePumpForIOTest, ManyConcurrentScheduleWorkCallsQueueOnePacket) {
  MessagePumpForIO pump;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The spin makes all threads start calling at about the same time, so their
      // compare-exchanges race.
      while (!go.load()) {
      }
      for (int j = 0; j < 200; ++j) pump.ScheduleWork();
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();

  int packets = 0;
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* overlapped;
  // Drains the port with a zero timeout. The loop ends at the first empty probe.
  while (::GetQueuedCompletionStatus(pump.port_for_testing(), &bytes, &key, &overlapped, 0)) {
    ++packets;
    EXPECT_EQ(key, reinterpret_cast<ULONG_PTR>(&pump));
    EXPECT_EQ(reinterpret_cast<void*>(overlapped), static_cast<void*>(&pump));
  }
  // 1600 calls leave one packet, because every call after the first saw work_scheduled_ already
  // true.
  EXPECT_EQ(packets, 1);
}

TEST(MessagePumpForIOTest, TakingTheWakeUpAllowsTheNextOne) {
  MessagePumpForIO pump;
  base::test::ExpectTakingTheWakeUpAllowsTheNextOne(pump);
}

TEST(MessagePumpForIOTest, WaitsWithTheTimeoutOfTheNextDelayedWork) {
  MessagePumpForIO pump;
  ScriptedPumpDelegate delegate;
  MonotonicTime due;
  delegate.do_work = [&] {
    // The first batch reports work due in 30 ms and supplies recent_now, so the wait is measured
    // from that reading.
    if (delegate.do_work_calls == 1) {
      due = MonotonicTime::Now() + Duration::FromMilliseconds(30);
      return test::DelayedWork(due, MonotonicTime::Now());
    }
    // Woken by the timeout alone: nothing else was posted.
    pump.Quit();
    return NoWork();
  };
  pump.Run(&delegate);
  // The second DoWork call comes only after the timed wait ran out.
  EXPECT_EQ(delegate.do_work_calls, 2);
  // Idle work runs once: after the zero-timeout probe found nothing, and before the timed wait.
  EXPECT_EQ(delegate.idle_calls, 1);
  // One wait for the zero-timeout probe, one for the real wait.
  EXPECT_EQ(delegate.will_wait_calls, 2);
}

TEST(MessagePumpForIOTest, ImmediateWorkSkipsIdleWorkAndWaiting) {
  MessagePumpForIO pump;
  ScriptedPumpDelegate delegate;
  delegate.do_work = [&] {
    if (delegate.do_work_calls == 5) pump.Quit();
    return ImmediateWork();
  };
  pump.Run(&delegate);
  // The fifth call quits, and should_quit is checked right after DoWork, so no probe follows it.
  EXPECT_EQ(delegate.do_work_calls, 5);
  EXPECT_EQ(delegate.idle_calls, 0);
  // Only the zero-timeout probes after each batch, not the one that quit.
  EXPECT_EQ(delegate.will_wait_calls, 4);
}

TEST(MessagePumpForIOTest, QuitEndsOnlyTheInnermostRun) {
  MessagePumpForIO pump;
  base::test::ExpectQuitEndsOnlyTheInnermostRun(pump);
}

TEST(MessagePumpForIOTest, RegisterIOHandlerReportsTheWindowsError) {
  MessagePumpForIO pump;
  RecordingHandler handler;
  // An invalid handle cannot be associated with the port, so the Windows error comes back wrapped
  // as an HRESULT with the WIN32 facility.
  const HRESULT result = pump.RegisterIOHandler(INVALID_HANDLE_VALUE, &handler);
  EXPECT_TRUE(FAILED(result));
  EXPECT_EQ(HRESULT_FACILITY(result), FACILITY_WIN32);
}

TEST(MessagePumpForIOTest, ConstructionKeepsTheLastError) {
  ::SetLastError(1234);
  // CreatePort wraps the system call in SavedErrorState, so the value set above survives
  // construction.
  MessagePumpForIO pump;
  EXPECT_EQ(::GetLastError(), 1234u);
}

// Without its port the thread could never wait or be woken: a failed
// creation ends the process at once instead of leaving a pump that spins.
TEST(MessagePumpForIODeathTest, FailingToCreateThePortTraps) {
  // The factory returns null, and CHECK(port_.IsValid()) in the constructor turns that into a
  // trap.
  EXPECT_TRAP(MessagePumpForIO pump([]() -> HANDLE {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }));
}

}  // namespace
}  // namespace base
