#include "base/message_loop/message_pump_default.h"

namespace base {

MessagePumpDefault::MessagePumpDefault()
    : event_(WaitableEvent::ResetPolicy::kAutomatic, WaitableEvent::InitialState::kNotSignaled) {
  // Waiting here is the thread being idle, not blocked.
  event_.MarkIdleOnlyWait();
}

MessagePumpDefault::~MessagePumpDefault() = default;

void MessagePumpDefault::Run(Delegate* delegate) {
  const bool outer_keep_running = keep_running_;
  keep_running_ = true;
  for (;;) {
    const NextWorkDue next = delegate->DoWork();
    if (!keep_running_) break;
    if (next.delayed_run_time.is_null()) continue;
    const bool more = delegate->DoIdleWork();
    if (!keep_running_) break;
    if (more) continue;
    if (next.delayed_run_time.is_max()) {
      event_.Wait();
      continue;
    }
    // Measured from a reading no later than now, the wait can only end late.
    const MonotonicTime now = next.recent_now.is_null() ? MonotonicTime::Now() : next.recent_now;
    event_.TimedWait(next.delayed_run_time - now);
  }
  keep_running_ = outer_keep_running;
}

void MessagePumpDefault::Quit() { keep_running_ = false; }

void MessagePumpDefault::ScheduleWork() { event_.Signal(); }

void MessagePumpDefault::ScheduleWakeAt(const NextWorkDue& /*next_work*/) {}

}  // namespace base
