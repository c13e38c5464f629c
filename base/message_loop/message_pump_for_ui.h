// The pump of a thread that serves window messages: one Windows message and
// one batch of tasks alternate, and a message-only window carries the
// wake-ups (the kick message) and, while somebody else's message loop runs
// (a modal dialog's), a native timer for delayed work.

#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_FOR_UI_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_FOR_UI_H_

#include <windows.h>

#include <cstdint>

#include "base/message_loop/message_pump_win.h"
#include "base/time/time.h"
#include "base/win/message_window.h"

namespace base {

class MessagePumpForUI : public MessagePumpWin {
 public:
  // The kick message, posted to the pump's own window.
  static constexpr UINT kKickMessage = WM_USER + 1;

  // Creates the pump's window on the calling thread; failing to is fatal.
  MessagePumpForUI();
  ~MessagePumpForUI() override;

  // Any thread; at most one kick message is ever queued.
  void ScheduleWork() override;
  // Arms the native timer while the pump's work runs inside a foreign
  // message loop; otherwise the pump's own wait covers it.
  void ScheduleWakeAt(const NextWorkDue& next_work) override;

  // The pump's window; for tests.
  HWND window_for_testing() const { return message_window_.hwnd(); }

 private:
  void DoRunLoop() override;

  // Sleeps until input arrives or `next_work` is due.
  void WaitForWork(NextWorkDue next_work);
  // Handles one removed message; true when more work is plausible.
  bool DispatchOneMessage(const MSG& message);
  // The kick was taken: processes the next queued message in its place.
  bool ProcessPumpReplacementMessage();
  // Messages of the pump's window.
  bool OnWindowMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  // A kick dispatched by a message loop that is not the pump's.
  void OnKickMessage();
  void OnTimerMessage();
  // The rest of a foreign-loop callback after `DoWork`.
  void ScheduleNativeCallback(const NextWorkDue& next_work);
  void ArmNativeTimer(const NextWorkDue& next_work);
  // The timer id and completion of this pump: its address.
  UINT_PTR TimerId() const { return reinterpret_cast<UINT_PTR>(this); }

  MessageWindow message_window_;
  bool installed_native_timer_ = false;
  // The delayed run time the installed timer stands for.
  MonotonicTime native_timer_deadline_;
  // True while the pump's work runs from inside a foreign message loop.
  bool in_native_loop_ = false;
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_FOR_UI_H_
