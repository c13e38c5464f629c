/*
 * Tests RegisterIOHandler on a real thread that runs an I/O pump. A pipe handle registered from a
 * task on that thread delivers its read completion to the handler on that same thread. An invalid
 * handle yields a failure HRESULT with the Win32 facility, and calling from a thread without an
 * I/O pump traps. The test thread waits on WaitableEvents for each posted task and for the
 * completion, so the locals it passes by pointer stay alive while the tasks use them.
 */
#include "base/task/current_thread.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/message_loop/message_pump_for_io.h"
#include "base/message_loop/message_pump_test_support.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/exit_code.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Signals `done` from its one completion, noting the thread and byte count.
class OneShotHandler : public IOHandler {
 public:
  OneShotHandler() : IOHandler(FROM_HERE) {}

  // Runs on the thread whose pump received the completion. Every field is written before
  // done.Signal, so the test thread can read them once its Wait returns.
  void OnIOCompleted(IOContext* completed, uint32_t bytes, uint32_t error) override {
    completed_context = completed;
    bytes_transferred = bytes;
    error_code = error;
    thread_id = PlatformThread::CurrentId();
    done.Signal();
  }

  IOContext context;
  char buffer[16] = {};
  IOContext* completed_context = nullptr;
  uint32_t bytes_transferred = 0;
  // Starts at ~0u so that a completion reporting error 0 can be told apart from no completion.
  uint32_t error_code = ~0u;
  uint32_t thread_id = 0;
  WaitableEvent done;
};

TEST(CurrentThreadTest, RegisteredHandleCompletesOnTheIOThread) {
  test::OverlappedPipe pipe = test::MakeOverlappedPipe();
  ASSERT_TRUE(pipe.server.IsValid());
  ASSERT_TRUE(pipe.client.IsValid());
  Thread io("IO");
  // A kIo pump makes IsIOThread true on that thread, which RegisterIOHandler requires.
  ASSERT_TRUE(io.StartWithOptions(ThreadOptions(MessagePumpType::kIo, 0)));

  OneShotHandler handler;
  HRESULT registered = E_FAIL;
  bool read_pending = false;
  WaitableEvent started;
  // Registration and the read both happen in a task on the I/O thread, because RegisterIOHandler
  // binds the handle to the calling thread's completion port.
  io.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](HANDLE server, OneShotHandler* handler, HRESULT* registered,
                        bool* read_pending, WaitableEvent* started) {
                       *registered = CurrentThread::RegisterIOHandler(server, handler);
                       *read_pending = !::ReadFile(server, handler->buffer, sizeof(handler->buffer),
                                                   nullptr, &handler->context) &&
                                       ::GetLastError() == ERROR_IO_PENDING;
                       // Signalled only after registered and read_pending are stored, so the test
                       // thread reads them only after they are final.
                       started->Signal();
                     },
                     pipe.server.get(), &handler, &registered, &read_pending, &started));
  started.Wait();
  ASSERT_EQ(registered, S_OK);
  ASSERT_TRUE(read_pending);

  DWORD written = 0;
  // Writing 5 bytes to the client end completes the overlapped read still pending on the server
  // end.
  ASSERT_TRUE(::WriteFile(pipe.client.get(), "hello", 5, &written, nullptr));
  handler.done.Wait();
  EXPECT_EQ(handler.completed_context, &handler.context);
  EXPECT_EQ(handler.bytes_transferred, 5u);
  EXPECT_EQ(handler.error_code, 0u);
  // Shows that the completion was delivered on the I/O thread, not on the thread that wrote.
  EXPECT_EQ(handler.thread_id, io.GetThreadId());
  EXPECT_EQ(std::string(handler.buffer, 5), "hello");
  // Stops the I/O thread before handler, which was declared after io, is destroyed.
  io.Stop();
}

TEST(CurrentThreadTest, RegistrationFailureIsReportedAsAnHResult) {
  Thread io("IO");
  ASSERT_TRUE(io.StartWithOptions(ThreadOptions(MessagePumpType::kIo, 0)));
  OneShotHandler handler;
  HRESULT result = S_OK;
  WaitableEvent ran;
  io.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](OneShotHandler* handler, HRESULT* result, WaitableEvent* ran) {
                       *result = CurrentThread::RegisterIOHandler(INVALID_HANDLE_VALUE, handler);
                       ran->Signal();
                     },
                     &handler, &result, &ran));
  ran.Wait();
  // Stopping the thread before the checks ends it before handler goes out of scope.
  io.Stop();
  EXPECT_TRUE(FAILED(result));
  // The failure is a Win32 error converted to an HRESULT.
  EXPECT_EQ(HRESULT_FACILITY(result), FACILITY_WIN32);
}

TEST(CurrentThreadDeathTest, RegisteringOffAnIOThreadTraps) {
  OneShotHandler handler;
  // The test thread runs no I/O pump, so the CHECK in RegisterIOHandler traps before the handle is
  // used.
  EXPECT_TRAP(CurrentThread::RegisterIOHandler(INVALID_HANDLE_VALUE, &handler));
}

}  // namespace
}  // namespace base
