#include "base/win/message_window.h"

#include "base/check.h"
#include "base/logging/logging.h"
#include "base/memory/lazy_global.h"

namespace base {
namespace {

constexpr wchar_t kWindowClassName[] = L"Solvane_MessageWindow";

// This module, also when it is a DLL.
HINSTANCE CurrentModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const wchar_t*>(&CurrentModule), &module);
  return module;
}

LazyGlobalState g_window_class_state{0};

void SetOwner(HWND window, MessageWindow* owner) {
  internal::SetWindowUserData(window, reinterpret_cast<LONG_PTR>(owner));
}

}  // namespace

namespace internal {

void SetWindowUserData(HWND window, LONG_PTR value) {
  // SetWindowLongPtrW returns the previous value, which may be 0, and does
  // not clear the last error on success: only a cleared last error tells a
  // failure from a previous 0.
  ::SetLastError(ERROR_SUCCESS);
  const LONG_PTR previous = ::SetWindowLongPtrW(window, GWLP_USERDATA, value);
  CHECK(previous != 0 || ::GetLastError() == ERROR_SUCCESS);
}

}  // namespace internal

struct MessageWindow::WindowClass {
  ATOM atom = 0;
  HINSTANCE instance = nullptr;
};

const MessageWindow::WindowClass& MessageWindow::GetWindowClass() {
  if (g_window_class_state.load(std::memory_order_acquire) > 1) {
    return *LazyGlobalObject<WindowClass>(&g_window_class_state);
  }
  if (!LazyGlobalBeginCreate(&g_window_class_state)) {
    return *LazyGlobalObject<WindowClass>(&g_window_class_state);
  }
  WindowClass* window_class = new WindowClass;
  window_class->instance = CurrentModule();
  WNDCLASSEXW description = {};
  description.cbSize = sizeof(description);
  description.lpfnWndProc = &MessageWindow::StaticWindowProc;
  description.hInstance = window_class->instance;
  description.lpszClassName = kWindowClassName;
  window_class->atom = ::RegisterClassExW(&description);
  // A window of ours that outlived an earlier exit pass kept the class.
  if (window_class->atom == 0 && ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
    window_class->atom = static_cast<ATOM>(
        ::GetClassInfoExW(window_class->instance, kWindowClassName, &description));
  }
  if (window_class->atom == 0) {
    SYSTEM_LOG(ERROR) << "Failed to register the window class for a message-only window";
  }
  LazyGlobalCompleteCreate(&g_window_class_state, window_class,
                           &MessageWindow::UnregisterWindowClass, window_class);
  return *window_class;
}

void MessageWindow::UnregisterWindowClass(void* window_class) {
  // The record goes with the class: its atom may be handed to the next class
  // registered, and a window made with it would be of that foreign class. A
  // window made later registers the class again.
  WindowClass* const record = static_cast<WindowClass*>(window_class);
  if (record->atom != 0) ::UnregisterClassW(MAKEINTATOM(record->atom), record->instance);
  delete record;
}

MessageWindow::~MessageWindow() {
  if (window_ != nullptr) {
    ::DestroyWindow(window_);
    window_ = nullptr;
  }
  callback_.Reset();
}

bool MessageWindow::CreateMessageOnly(MessageCallback callback) {
  callback_ = std::move(callback);
  const WindowClass& window_class = GetWindowClass();
  const HWND window = ::CreateWindowExW(0, MAKEINTATOM(window_class.atom), nullptr, 0, 0, 0, 0, 0,
                                        HWND_MESSAGE, nullptr, window_class.instance, this);
  if (window == nullptr) {
    SYSTEM_LOG(ERROR) << "Failed to create a message-only window";
    // A window refused during WM_CREATE is gone already.
    window_ = nullptr;
    return false;
  }
  return true;
}

LRESULT CALLBACK MessageWindow::StaticWindowProc(HWND window, UINT message, WPARAM wparam,
                                                 LPARAM lparam) {
  MessageWindow* owner =
      reinterpret_cast<MessageWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_CREATE: {
      const CREATESTRUCTW* const create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      owner = static_cast<MessageWindow*>(create->lpCreateParams);
      owner->window_ = window;
      SetOwner(window, owner);
      break;
    }
    case WM_DESTROY:
      // The owner read above still sees this message.
      SetOwner(window, nullptr);
      break;
  }
  if (owner != nullptr && !owner->callback_.is_null()) {
    // A copy, so that a callback that replaces or drops the owner's callback
    // does not destroy itself while it runs.
    const MessageCallback callback = owner->callback_;
    LRESULT result = 0;
    if (callback.Run(message, wparam, lparam, &result)) return result;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace base
