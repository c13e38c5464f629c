// The innermost loop of a thread that runs tasks.
//
// A message pump decides when its thread sleeps and what wakes it. It knows
// nothing of tasks: it asks its delegate (the thread controller) for work and
// otherwise serves the thread's native event source.
//
//   std::unique_ptr<MessagePump> pump = MessagePump::Create(MessagePumpType::kIo);
//   pump->Run(&delegate);  // Until pump->Quit() is called on this thread.

#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_

#include <cstdint>
#include <memory>

#include "base/time/time.h"

namespace base {

// The kind of pump a thread runs.
enum class MessagePumpType : int32_t {
  // Waits on an event (`MessagePumpDefault`).
  kDefault = 0,
  // Interleaves window messages with tasks (`MessagePumpForUI`).
  kUi = 1,
  // Made by a caller-supplied factory.
  kCustom = 2,
  // Waits on an I/O completion port (`MessagePumpForIO`).
  kIo = 3,
};

// When the delegate wants to be called again.
struct NextWorkDue {
  // Null: more immediate work is ready. `MonotonicTime::Max()`: no delayed
  // work is pending. Otherwise when the next delayed task becomes due.
  MonotonicTime delayed_run_time;
  // A clock reading the delegate took recently, or null when it took none.
  MonotonicTime recent_now;
  // Set by the delegate; read by no pump here.
  bool yield_to_native = false;
};

// What a pump calls back into; implemented by the thread controller. All
// calls come on the pump's thread.
class MessagePumpDelegate {
 public:
  virtual ~MessagePumpDelegate() = default;

  // Runs a batch of ready tasks and says when to call again.
  virtual NextWorkDue DoWork() = 0;
  // Idle-time work; true when more work became plausible.
  virtual bool DoIdleWork() = 0;
  // The thread is about to block.
  virtual void WillWaitForWork() = 0;
  // A unit of native work (a window message, an I/O completion, a queue
  // probe) begins, and ends.
  virtual void NativeWorkBegins() = 0;
  virtual void NativeWorkEnds() = 0;
};

class MessagePump {
 public:
  using Delegate = MessagePumpDelegate;

  // A new pump of `type`, to be run on the calling thread; null for
  // `kCustom` and unknown values.
  static std::unique_ptr<MessagePump> Create(MessagePumpType type);

  MessagePump() = default;
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;
  virtual ~MessagePump() = default;

  // Calls back into `delegate` until `Quit`.
  virtual void Run(Delegate* delegate) = 0;
  // Ends the innermost `Run`; on the pump's thread.
  virtual void Quit() = 0;
  // Makes the running loop call `DoWork` soon. The only operation that may be
  // called from any thread.
  virtual void ScheduleWork() = 0;
  // The next delayed run time changed; on the pump's thread.
  virtual void ScheduleWakeAt(const NextWorkDue& next_work) = 0;
  // Does nothing in every pump of this library.
  virtual void SetTimerLeeway(int32_t /*leeway*/) {}
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
