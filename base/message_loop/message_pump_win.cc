/*
 * Parts shared by the Windows pumps. Run keeps a stack of per-run state on the C++ stack, and Quit
 * marks only the innermost run. GetSleepTimeoutMs turns a delayed run time into a wait in
 * milliseconds. Problems are counted in a histogram and, for most kinds, also emitted as trace
 * events. PumpTraceScope opens a complete trace event when it is created and closes it when
 * destroyed, but only while its category's state is nonzero.
 */
#include "base/message_loop/message_pump_win.h"

#include "base/location/code_location.h"
#include "base/metrics/histogram.h"
#include "base/synchronization/wait_timeout.h"
#include "base/threading/platform_thread.h"

namespace base {

MessagePumpWin::MessagePumpWin() = default;

MessagePumpWin::~MessagePumpWin() = default;

void MessagePumpWin::Run(Delegate* delegate) {
  PumpRunState run_state;
  run_state.delegate = delegate;
  // A run that starts while another is active is marked as nested.
  run_state.is_nested = run_state_ != nullptr;
  PumpRunState* const previous_run_state = run_state_;
  // `run_state` lives only as long as this call, so the outer state must be put back after
  // DoRunLoop returns, before the pointer dangles.
  run_state_ = &run_state;
  DoRunLoop();
  run_state_ = previous_run_state;
}

void MessagePumpWin::Quit() {
  // A Quit while no Run is active does nothing.
  if (run_state_ == nullptr) return;
  run_state_->should_quit = true;
}

namespace internal {

uint32_t GetSleepTimeoutMs(MonotonicTime delayed_run_time, MonotonicTime recent_now) {
  // A max time means no delayed work, so the wait has no end.
  if (delayed_run_time.is_max()) return kInfiniteWaitMilliseconds;
  // A null reading makes the function take the clock now.
  const MonotonicTime now = recent_now.is_null() ? MonotonicTime::Now() : recent_now;
  // A far-off time must still give a finite wait, or the thread would sleep
  // through it.
  return FiniteWaitMilliseconds(delayed_run_time - now);
}

void RecordMessageLoopProblem(MessageLoopProblem problem) {
  // The function-local static creates the histogram once, on first use.
  static HistogramBase* const histogram = LinearHistogram::GetOrCreate(
      "Solvane.MessageLoopProblem", 1, 4, 5, HistogramBase::kUmaTargetedFlag);
  histogram->Add(static_cast<int32_t>(problem));

  const char* event_name = nullptr;
  switch (problem) {
    case MessageLoopProblem::kMessagePostError:
      event_name = "Solvane.MessageLoopProblem.MESSAGE_POST_ERROR";
      break;
    case MessageLoopProblem::kCompletionPostError:
      event_name = "Solvane.MessageLoopProblem.COMPLETION_POST_ERROR";
      break;
    case MessageLoopProblem::kSetTimerError:
      event_name = "Solvane.MessageLoopProblem.SET_TIMER_ERROR";
      break;
    // A seen quit message is only counted; it never becomes a trace event.
    case MessageLoopProblem::kQuitMessageSeen:
      return;
  }
  static const TraceCategory* const category = GetTraceCategory("base");
  // When the category's state is 0, the trace event is skipped; the histogram count above is
  // already taken.
  if (category->state() == 0) return;
  TraceLog::AddTraceEvent(TraceLog::kPhaseInstant, category, event_name, nullptr, 0, 0,
                          PlatformThread::CurrentId(), MonotonicTime::Now(), nullptr,
                          TraceLog::kFlagScopeThread);
}

const TraceCategory* BaseToplevelCategory() {
  static const TraceCategory* const category = GetTraceCategory("base,toplevel");
  return category;
}

const TraceCategory* DisabledByDefaultBaseCategory() {
  static const TraceCategory* const category = GetTraceCategory("disabled-by-default-base");
  return category;
}

PumpTraceScope::PumpTraceScope(const TraceCategory* category, const char* name)
    : category_(category), name_(name) {
  // When the category's state is 0, nothing is opened, so the destructor has nothing to close.
  if (category_->state() == 0) return;
  Open(nullptr);
}

PumpTraceScope::PumpTraceScope(const TraceCategory* category, const char* name,
                               const char* argument_name, int64_t argument)
    : category_(category), name_(name) {
  if (category_->state() == 0) return;
  TraceEventArguments arguments;
  arguments.AddInt(argument_name, argument);
  Open(&arguments);
}

PumpTraceScope::PumpTraceScope(const TraceCategory* category, const char* name,
                               const CodeLocation& location)
    : category_(category), name_(name) {
  if (category_->state() == 0) return;
  TraceEventArguments arguments;
  arguments.AddText("src_file", location.file_name());
  arguments.AddText("src_func", location.function_name());
  Open(&arguments);
}

PumpTraceScope::~PumpTraceScope() {
  // Closed only while the category is still on; tracing may have stopped.
  if (!open_ || category_->state() == 0) return;
  TraceLog::UpdateTraceEventDuration(category_, name_, event_);
}

void PumpTraceScope::Open(TraceEventArguments* arguments) {
  open_ = true;
  // The handle returned here is what the destructor uses to set the event's duration.
  event_ = TraceLog::AddTraceEvent(TraceLog::kPhaseComplete, category_, name_, nullptr, 0, 0,
                                   PlatformThread::CurrentId(), MonotonicTime::Now(), arguments, 0);
}

}  // namespace internal

}  // namespace base
