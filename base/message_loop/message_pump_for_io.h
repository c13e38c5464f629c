// The pump of a thread that serves overlapped I/O: it waits on one I/O
// completion port and hands each completion to the `IOHandler` whose handle
// was registered with it.
//
//   class Reader : public IOHandler {
//    public:
//     Reader() : IOHandler(FROM_HERE) {}
//     void OnIOCompleted(IOContext* context, uint32_t bytes, uint32_t error) override;
//   };
//   pump->RegisterIOHandler(pipe, &reader);
//   ReadFile(pipe, buffer, size, nullptr, &context);  // Completes in OnIOCompleted.

#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_FOR_IO_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_FOR_IO_H_

#include <windows.h>

#include <cstdint>

#include "base/location/code_location.h"
#include "base/message_loop/message_pump_win.h"
#include "base/win/owned_handle.h"

namespace base {

// One pending overlapped operation; its address identifies the operation
// and comes back with the completion. Zeroed at construction.
struct IOContext : OVERLAPPED {
  IOContext() : OVERLAPPED{} {}
};

// The base of everything that performs overlapped I/O on the I/O pump.
class IOHandler {
 public:
  explicit IOHandler(const CodeLocation& io_handler_location)
      : io_handler_location_(io_handler_location) {}
  IOHandler(const IOHandler&) = delete;
  IOHandler& operator=(const IOHandler&) = delete;
  virtual ~IOHandler() = default;

  // An operation started with `context` ended, on the pump's thread. `error`
  // is 0 on success, else the Windows error (with `bytes_transferred` 0).
  virtual void OnIOCompleted(IOContext* context, uint32_t bytes_transferred, uint32_t error) = 0;

  const CodeLocation& io_handler_location() const { return io_handler_location_; }

 private:
  const CodeLocation io_handler_location_;
};

class MessagePumpForIO : public MessagePumpWin {
 public:
  // Creates the completion port; failing to is fatal.
  MessagePumpForIO();
  // The same with `create_port` in place of the system call; for tests.
  explicit MessagePumpForIO(HANDLE (*create_port)());
  ~MessagePumpForIO() override;

  // Any thread; at most one wake-up packet is ever queued.
  void ScheduleWork() override;
  // Nothing: the loop's own wait carries the timeout.
  void ScheduleWakeAt(const NextWorkDue& next_work) override;

  // Associates `file` (a file or pipe opened for overlapped I/O) with the
  // port, `handler` receiving its completions. 0 on success, else
  // HRESULT_FROM_WIN32 of the Windows error.
  HRESULT RegisterIOHandler(HANDLE file, IOHandler* handler);

  // The completion port; for tests.
  HANDLE port_for_testing() const { return port_.get(); }

 private:
  void DoRunLoop() override;

  void WaitForWork(const NextWorkDue& next_work);
  // Takes and handles at most one packet within `timeout_ms`; false when
  // none came.
  bool AwaitCompletion(uint32_t timeout_ms);
  // The completion key and overlapped pointer of the pump's own wake-up.
  ULONG_PTR WakeUpKey() const { return reinterpret_cast<ULONG_PTR>(this); }

  OwnedHandle port_;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_FOR_IO_H_
