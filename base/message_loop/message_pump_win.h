// What the two Windows pumps share: the run state of each active `Run`, the
// single pending wake-up, the wait timeout and the problem histogram.

#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_

#include <atomic>
#include <cstdint>

#include "base/memory/guarded_ptr.h"
#include "base/message_loop/message_pump.h"
#include "base/time/time.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace base {

class CodeLocation;

// The samples of "Solvane.MessageLoopProblem".
enum class MessageLoopProblem : int32_t {
  // PostMessageW of the kick message failed.
  kMessagePostError = 0,
  // PostQueuedCompletionStatus of the wake-up failed.
  kCompletionPostError = 1,
  // SetTimer of the native timer failed.
  kSetTimerError = 2,
  // A WM_QUIT reached the window-message pump's dispatch.
  kQuitMessageSeen = 3,
};

// The base of `MessagePumpForUI` and `MessagePumpForIO`.
class MessagePumpWin : public MessagePump {
 public:
  MessagePumpWin();
  ~MessagePumpWin() override;

  // Runs `DoRunLoop` with a fresh run state; may nest.
  void Run(Delegate* delegate) override;
  // Ends the innermost `Run` only.
  void Quit() override;

 protected:
  // One active `Run`; lives on that `Run`'s stack.
  struct PumpRunState {
    GuardedPtr<Delegate> delegate;
    bool should_quit = false;
    // Another `Run` of this pump was active when this one started.
    bool is_nested = false;
  };

  // The loop body of `Run`; returns once `should_quit` is set.
  virtual void DoRunLoop() = 0;

  // A wake-up is pending; set by a successful post, cleared when the pump
  // takes it.
  std::atomic<bool> work_scheduled_{false};
  // The innermost active run, or null.
  PumpRunState* run_state_ = nullptr;
};

namespace internal {

// Milliseconds to wait for `delayed_run_time`, measured from `recent_now`
// (or the clock when null): INFINITE for `MonotonicTime::Max()`, 0 when
// due, otherwise a finite timeout rounded up (never INFINITE, however far).
uint32_t GetSleepTimeoutMs(MonotonicTime delayed_run_time, MonotonicTime recent_now);

// Adds `problem` to "Solvane.MessageLoopProblem" and, for the first three,
// emits its instant trace event.
void RecordMessageLoopProblem(MessageLoopProblem problem);

// The pumps' trace categories: "base,toplevel" and "disabled-by-default-base".
const TraceCategory* BaseToplevelCategory();
const TraceCategory* DisabledByDefaultBaseCategory();

// A complete trace event spanning the scope, when its category is on; the
// argument is recorded only then.
class PumpTraceScope {
 public:
  PumpTraceScope(const TraceCategory* category, const char* name);
  PumpTraceScope(const TraceCategory* category, const char* name, const char* argument_name,
                 int64_t argument);
  PumpTraceScope(const TraceCategory* category, const char* name, const CodeLocation& location);
  ~PumpTraceScope();

  PumpTraceScope(const PumpTraceScope&) = delete;
  PumpTraceScope& operator=(const PumpTraceScope&) = delete;

 private:
  void Open(TraceEventArguments* arguments);

  const TraceCategory* const category_;
  const char* const name_;
  bool open_ = false;
  uint64_t event_ = 0;
};

}  // namespace internal

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_
