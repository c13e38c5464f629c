/*
 * Runs a UI thread's loop on the Windows message queue through a message-only window. DoRunLoop
 * alternates one window message with one batch of tasks, then idle work, then a wait that ends on
 * input or at the next delayed time. ScheduleWork posts a kick message only when work_scheduled_
 * flips to true, and taking the kick clears it. When some other loop dispatches messages instead,
 * the window callback receives the kick and timer messages. It sets in_native_loop_, runs tasks
 * there and re-arms either a native timer or a new kick.
 */
#include "base/message_loop/message_pump_for_ui.h"

#include <algorithm>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/synchronization/wait_timeout.h"

namespace base {

namespace {

// USER_TIMER_MINIMUM: Windows raises shorter timers to this anyway.
constexpr uint32_t kMinimumTimerDelayMs = 10;
// Upper bound of the clamp in ArmNativeTimer.
constexpr uint32_t kMaximumTimerDelayMs = 0x7FFFFFFF;

// The high word of GetQueueStatus holds the message types now in the queue. This tests it for a
// message sent from another thread.
bool HasSentMessage() { return (HIWORD(::GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0; }

}  // namespace

MessagePumpForUI::MessagePumpForUI() {
  // Without its window the pump could never be woken.
  CHECK(message_window_.CreateMessageOnly(BindRepeating(&MessagePumpForUI::OnWindowMessage, this)));
}

MessagePumpForUI::~MessagePumpForUI() {
  // Only a timer still armed is killed. Every timer here uses TimerId() on the message window.
  if (installed_native_timer_) ::KillTimer(message_window_.hwnd(), TimerId());
}

void MessagePumpForUI::ScheduleWork() {
  bool expected = false;
  // Only the call that flips false to true posts, so at most one kick is pending.
  if (!work_scheduled_.compare_exchange_strong(expected, true)) return;
  if (::PostMessageW(message_window_.hwnd(), kKickMessage, 0, 0)) return;
  // Let a later call retry.
  work_scheduled_.exchange(false);
  internal::RecordMessageLoopProblem(MessageLoopProblem::kMessagePostError);
}

void MessagePumpForUI::ScheduleWakeAt(const NextWorkDue& next_work) {
  // Only a foreign loop needs the native timer: DoRunLoop computes its own wait timeout, and a
  // pending kick leads to DoWork anyway.
  if (!in_native_loop_ || work_scheduled_.load()) return;
  ArmNativeTimer(next_work);
}

void MessagePumpForUI::DoRunLoop() {
  for (;;) {
    in_native_loop_ = false;
    Delegate* delegate = run_state_->delegate.get();

    // A flood of messages must not starve the tasks: one message, then one
    // batch of tasks.
    delegate->NativeWorkBegins();
    bool sent = false;
    {
      internal::PumpTraceScope scope(internal::DisabledByDefaultBaseCategory(),
                                     "MessagePumpForUI::ProcessNextWindowsMessage GetQueueStatus");
      // PeekMessage handles sent messages without returning them, so a sent message counts as work
      // even when nothing is removed.
      sent = HasSentMessage();
    }
    MSG message;
    BOOL removed = FALSE;
    {
      internal::PumpTraceScope scope(internal::DisabledByDefaultBaseCategory(),
                                     "MessagePumpForUI::ProcessNextWindowsMessage PeekMessage",
                                     "sent", sent);
      removed = ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);
    }
    delegate->NativeWorkEnds();
    bool more = sent;
    // DispatchOneMessage returns false only when a kick was taken and no other message was
    // waiting.
    if (removed) more = DispatchOneMessage(message) || sent;

    // A dispatched message or a task may have run a foreign loop that set the flag; control is
    // back here now.
    in_native_loop_ = false;
    if (run_state_->should_quit) return;

    const NextWorkDue next = run_state_->delegate->DoWork();
    in_native_loop_ = false;
    if (run_state_->should_quit) return;
    more = more || next.delayed_run_time.is_null();

    // The loop is back in control and computes its own wait, so a timer armed for a foreign loop
    // is dropped after each batch.
    if (installed_native_timer_) {
      ::KillTimer(message_window_.hwnd(), TimerId());
      installed_native_timer_ = false;
    }
    if (more) continue;

    more = run_state_->delegate->DoIdleWork();
    if (run_state_->should_quit) return;
    if (more) continue;

    WaitForWork(next);
  }
}

void MessagePumpForUI::WaitForWork(NextWorkDue next_work) {
  DWORD wait_flags = MWMO_INPUTAVAILABLE;
  uint32_t timeout_ms =
      internal::GetSleepTimeoutMs(next_work.delayed_run_time, next_work.recent_now);
  // Zero means the delayed work is already due, so the loop goes straight back to DoWork.
  if (timeout_ms == 0) return;
  Delegate* const delegate = run_state_->delegate.get();
  for (;;) {
    delegate->WillWaitForWork();
    const DWORD result =
        ::MsgWaitForMultipleObjectsEx(0, nullptr, timeout_ms, QS_ALLINPUT, wait_flags);
    // With zero handles, WAIT_OBJECT_0 means input arrived in the queue.
    if (result == WAIT_OBJECT_0) {
      delegate->NativeWorkBegins();
      bool found = false;
      {
        internal::PumpTraceScope scope(internal::DisabledByDefaultBaseCategory(),
                                       "MessagePumpForUI::WaitForWork GetQueueStatus");
        found = HasSentMessage();
      }
      if (!found) {
        internal::PumpTraceScope scope(internal::DisabledByDefaultBaseCategory(),
                                       "MessagePumpForUI::WaitForWork PeekMessage");
        MSG message;
        // PM_NOREMOVE leaves the message for the next DoRunLoop pass to take and dispatch.
        found = ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) != FALSE;
      }
      delegate->NativeWorkEnds();
      if (found) return;
      // Somebody else took the input that woke us; MWMO_INPUTAVAILABLE would
      // now return at once for input already seen.
      wait_flags = 0;
    }
    // Recomputed after each wake-up from the original deadline, with a null reading passed instead
    // of the batch's recent_now.
    timeout_ms = internal::GetSleepTimeoutMs(next_work.delayed_run_time, MonotonicTime());
    if (timeout_ms == 0) return;
  }
}

bool MessagePumpForUI::DispatchOneMessage(const MSG& message) {
  // Only a kick addressed to this pump's window counts. The same message id on another window is
  // dispatched normally.
  if (message.message == kKickMessage && message.hwnd == message_window_.hwnd()) {
    return ProcessPumpReplacementMessage();
  }
  if (message.message == WM_QUIT) {
    // Quitting goes through `Quit`; a stray WM_QUIT is counted and dropped.
    internal::RecordMessageLoopProblem(MessageLoopProblem::kQuitMessageSeen);
    // true makes the caller loop again instead of waiting.
    return true;
  }
  Delegate* const delegate = run_state_->delegate.get();
  delegate->NativeWorkBegins();
  {
    internal::PumpTraceScope scope(internal::BaseToplevelCategory(),
                                   "MessagePumpForUI DispatchMessage", "message", message.message);
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  delegate->NativeWorkEnds();
  return true;
}

// The kick carries no work of its own, so the next queued message is taken in its place. Taking a
// kick therefore never costs a real message its turn.
bool MessagePumpForUI::ProcessPumpReplacementMessage() {
  Delegate* const delegate = run_state_->delegate.get();
  MSG message;
  BOOL removed = FALSE;
  delegate->NativeWorkBegins();
  {
    internal::PumpTraceScope scope(internal::DisabledByDefaultBaseCategory(),
                                   "MessagePumpForUI::ProcessPumpReplacementMessage PeekMessage");
    removed = ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE);
  }
  delegate->NativeWorkEnds();
  // The kick is taken: a new one may be posted from now on.
  work_scheduled_.exchange(false);
  // With an empty queue nothing was dispatched, so the caller may go on to idle work.
  if (!removed) return false;
  if (message.message == WM_QUIT) {
    // Not ours to swallow: put it back for whoever loops outside.
    ::PostQuitMessage(static_cast<int>(message.wParam));
    return true;
  }
  // The pump's own timer is handled directly instead of being dispatched to the window.
  if (message.message == WM_TIMER && message.wParam == TimerId()) {
    OnTimerMessage();
    return true;
  }
  // The message may run a nested loop; a kick keeps tasks running in it.
  ScheduleWork();
  return DispatchOneMessage(message);
}

bool MessagePumpForUI::OnWindowMessage(UINT message, WPARAM wparam, LPARAM /*lparam*/,
                                       LRESULT* /*result*/) {
  if (message == WM_TIMER && wparam == TimerId()) {
    OnTimerMessage();
  } else if (message == kKickMessage) {
    OnKickMessage();
  }
  return false;
}

void MessagePumpForUI::OnKickMessage() {
  // A kick reaches the window callback only when something other than DoRunLoop dispatched it,
  // because DoRunLoop takes kicks in DispatchOneMessage and never dispatches them.
  in_native_loop_ = true;
  // With no active Run the kick is dropped. The flag is cleared so that later ScheduleWork calls
  // post again.
  if (run_state_ == nullptr) {
    work_scheduled_.store(false);
    return;
  }
  ProcessPumpReplacementMessage();
  // Runs a batch of tasks from inside the foreign loop, then arranges the next callback.
  ScheduleNativeCallback(run_state_->delegate->DoWork());
}

void MessagePumpForUI::OnTimerMessage() {
  // A WM_TIMER still queued after the timer was killed is ignored.
  if (!installed_native_timer_) return;
  ::KillTimer(message_window_.hwnd(), TimerId());
  installed_native_timer_ = false;
  if (run_state_ == nullptr) return;
  ScheduleNativeCallback(run_state_->delegate->DoWork());
}

void MessagePumpForUI::ScheduleNativeCallback(const NextWorkDue& next_work) {
  // Null means ready tasks remain, and a kick is the quickest way back into this window's
  // callback.
  if (next_work.delayed_run_time.is_null()) {
    // A new kick, so that the foreign loop calls back.
    ScheduleWork();
    return;
  }
  run_state_->delegate->WillWaitForWork();
  ArmNativeTimer(next_work);
}

void MessagePumpForUI::ArmNativeTimer(const NextWorkDue& next_work) {
  // The same deadline already armed needs nothing. Max means no delayed work, so no timer is set.
  if (installed_native_timer_ && next_work.delayed_run_time == native_timer_deadline_) return;
  if (next_work.delayed_run_time.is_max()) return;
  const uint32_t delay_ms =
      internal::GetSleepTimeoutMs(next_work.delayed_run_time, next_work.recent_now);
  // Already due: a kick arrives sooner than any timer could.
  if (delay_ms == 0) {
    ScheduleWork();
    return;
  }
  // For example, a 3 ms delay becomes 10 ms, the floor Windows would apply anyway.
  const uint32_t timer_delay_ms = std::clamp(delay_ms, kMinimumTimerDelayMs, kMaximumTimerDelayMs);
  if (::SetTimer(message_window_.hwnd(), TimerId(), timer_delay_ms, nullptr) != 0) {
    native_timer_deadline_ = next_work.delayed_run_time;
    installed_native_timer_ = true;
    return;
  }
  // No timer is armed and installed_native_timer_ stays as it was; the failure is only counted.
  internal::RecordMessageLoopProblem(MessageLoopProblem::kSetTimerError);
}

}  // namespace base
