// A message-only window whose messages go to a callback, for code that needs
// a window handle to be woken through the thread's message queue.

#ifndef BASE_WIN_MESSAGE_WINDOW_H_
#define BASE_WIN_MESSAGE_WINDOW_H_

#include <windows.h>

#include "base/functional/callback.h"

namespace base {

// Owns one message-only window of the class "Solvane_MessageWindow". The
// window and its messages belong to the thread that created it.
class MessageWindow {
 public:
  // Handles one message. Returns true after storing the message's result in
  // `*result`; false leaves the message to DefWindowProcW.
  using MessageCallback =
      RepeatingCallback<bool(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result)>;

  MessageWindow() = default;
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;
  // Destroys the window (the callback still sees WM_DESTROY), then the
  // callback.
  ~MessageWindow();

  // Creates the window; the callback sees its messages from WM_CREATE on,
  // with hwnd() already set. Failures are logged; returns whether a window
  // was made.
  bool CreateMessageOnly(MessageCallback callback);

  HWND hwnd() const { return window_; }

 private:
  struct WindowClass;

  static LRESULT CALLBACK StaticWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static const WindowClass& GetWindowClass();
  // The exit callback of the class registration.
  static void UnregisterWindowClass(void* window_class);

  MessageCallback callback_;
  HWND window_ = nullptr;
};

namespace internal {

// Stores `value` as the window's user data; traps when the write fails.
void SetWindowUserData(HWND window, LONG_PTR value);

}  // namespace internal

}  // namespace base

#endif  // BASE_WIN_MESSAGE_WINDOW_H_
