#include "base/win/message_window.h"

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging/log_settings.h"
#include "base/memory/exit_callback_registry.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr UINT kHandledMessage = WM_USER + 1;

// What the callback saw, and how it answers: kHandledMessage and WM_SETTEXT
// with a marker text are handled; everything else goes to DefWindowProcW.
struct Recorder {
  MessageWindow* window = nullptr;
  std::vector<UINT> messages;
  HWND hwnd_seen_at_create = nullptr;

  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    messages.push_back(message);
    if (message == WM_CREATE) hwnd_seen_at_create = window->hwnd();
    if (message == kHandledMessage) {
      *result = static_cast<LRESULT>(wparam + lparam);
      return true;
    }
    if (message == WM_SETTEXT && lstrcmpW(reinterpret_cast<const wchar_t*>(lparam), L"kept") == 0) {
      *result = TRUE;
      return true;
    }
    return false;
  }

  bool Saw(UINT message) const {
    for (UINT seen : messages) {
      if (seen == message) return true;
    }
    return false;
  }
};

MessageWindow::MessageCallback CallbackFor(Recorder* recorder) {
  return BindRepeating(
      [](Recorder* recorder, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
        return recorder->OnMessage(message, wparam, lparam, result);
      },
      recorder);
}

// The message windows of our class that this process owns, found by class
// name; tests run in parallel processes that own windows of the class too.
std::vector<HWND> FindOwnMessageWindows() {
  std::vector<HWND> found;
  HWND window = nullptr;
  while ((window = ::FindWindowExW(HWND_MESSAGE, window, L"Solvane_MessageWindow", nullptr))) {
    DWORD process_id = 0;
    ::GetWindowThreadProcessId(window, &process_id);
    if (process_id == ::GetCurrentProcessId()) found.push_back(window);
  }
  return found;
}

TEST(MessageWindowTest, WindowIsFoundByClassAndRoutesMessagesToTheCallback) {
  Recorder recorder;
  HWND hwnd = nullptr;
  {
    MessageWindow window;
    recorder.window = &window;
    EXPECT_EQ(window.hwnd(), nullptr);
    ASSERT_TRUE(window.CreateMessageOnly(CallbackFor(&recorder)));
    hwnd = window.hwnd();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(recorder.hwnd_seen_at_create, hwnd);
    EXPECT_TRUE(recorder.Saw(WM_CREATE));
    EXPECT_EQ(FindOwnMessageWindows(), std::vector<HWND>{hwnd});

    // A true result is the message's result.
    EXPECT_EQ(::SendMessageW(hwnd, kHandledMessage, 40, 2), 42);

    // A false result leaves the message to DefWindowProcW, which keeps the
    // text; a handled WM_SETTEXT never reaches it.
    EXPECT_TRUE(::SetWindowTextW(hwnd, L"default"));
    wchar_t text[16] = {};
    EXPECT_EQ(::GetWindowTextW(hwnd, text, 16), 7);
    EXPECT_STREQ(text, L"default");
    EXPECT_TRUE(::SetWindowTextW(hwnd, L"kept"));
    EXPECT_EQ(::GetWindowTextW(hwnd, text, 16), 7);
    EXPECT_STREQ(text, L"default");

    recorder.messages.clear();
  }
  // Destruction destroyed the window; the callback saw WM_DESTROY but no
  // message after it.
  EXPECT_TRUE(recorder.Saw(WM_DESTROY));
  EXPECT_EQ(recorder.messages.back(), static_cast<UINT>(WM_DESTROY));
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_TRUE(FindOwnMessageWindows().empty());
}

TEST(MessageWindowTest, WindowsOfOneThreadAreIndependent) {
  Recorder first_recorder;
  Recorder second_recorder;
  MessageWindow first;
  MessageWindow second;
  first_recorder.window = &first;
  second_recorder.window = &second;
  ASSERT_TRUE(first.CreateMessageOnly(CallbackFor(&first_recorder)));
  ASSERT_TRUE(second.CreateMessageOnly(CallbackFor(&second_recorder)));
  EXPECT_NE(first.hwnd(), second.hwnd());

  first_recorder.messages.clear();
  second_recorder.messages.clear();
  EXPECT_EQ(::SendMessageW(second.hwnd(), kHandledMessage, 1, 2), 3);
  EXPECT_FALSE(first_recorder.Saw(kHandledMessage));
  EXPECT_TRUE(second_recorder.Saw(kHandledMessage));

  const std::vector<HWND> found = FindOwnMessageWindows();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE((found[0] == first.hwnd() && found[1] == second.hwnd()) ||
              (found[0] == second.hwnd() && found[1] == first.hwnd()));
}

// A message posted to the window arrives through the thread's queue.
TEST(MessageWindowTest, PostedMessageArrivesThroughTheQueue) {
  Recorder recorder;
  MessageWindow window;
  recorder.window = &window;
  ASSERT_TRUE(window.CreateMessageOnly(CallbackFor(&recorder)));
  ASSERT_TRUE(::PostMessageW(window.hwnd(), kHandledMessage, 0, 0));
  EXPECT_FALSE(recorder.Saw(kHandledMessage));
  MSG message;
  while (::PeekMessageW(&message, window.hwnd(), 0, 0, PM_REMOVE)) {
    ::DispatchMessageW(&message);
  }
  EXPECT_TRUE(recorder.Saw(kHandledMessage));
}

// SetWindowLongPtrW returns the previous value, here 0, and leaves the last
// error alone on success: a stale error must not make a success a failure.
TEST(MessageWindowTest, UserDataWriteSucceedsDespiteAStaleLastError) {
  const HWND hwnd = ::CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  ASSERT_EQ(::GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
  ::SetLastError(ERROR_ACCESS_DENIED);
  internal::SetWindowUserData(hwnd, 1234);
  EXPECT_EQ(::GetWindowLongPtrW(hwnd, GWLP_USERDATA), 1234);
  ::DestroyWindow(hwnd);
}

TEST(MessageWindowTest, CreationSucceedsDespiteAStaleLastError) {
  Recorder recorder;
  MessageWindow window;
  recorder.window = &window;
  ::SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(window.CreateMessageOnly(CallbackFor(&recorder)));
}

LRESULT CALLBACK ForeignWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// The class is registered on first use and unregistered by the exit
// registry; a window made after that registers it again, also when a
// foreign class took the freed atom meanwhile. Run in a fresh process,
// where the class does not exist yet.
void RegisterUnregisterAndRegisterAgain() {
  InitLogging({kLogToStderr, nullptr});
  WNDCLASSEXW info = {};
  info.cbSize = sizeof(info);
  const HINSTANCE module = ::GetModuleHandleW(nullptr);
  for (int round = 0; round < 2; ++round) {
    {
      ExitCallbackRegistry registry;
      Recorder recorder;
      MessageWindow window;
      recorder.window = &window;
      if (!window.CreateMessageOnly(CallbackFor(&recorder))) std::_Exit(2);
      wchar_t class_name[64] = {};
      ::GetClassNameW(window.hwnd(), class_name, 64);
      if (lstrcmpW(class_name, L"Solvane_MessageWindow") != 0) std::_Exit(3);
      if (::SendMessageW(window.hwnd(), kHandledMessage, 1, 1) != 2) std::_Exit(4);
      if (!::GetClassInfoExW(module, L"Solvane_MessageWindow", &info)) std::_Exit(5);
    }
    if (::GetClassInfoExW(module, L"Solvane_MessageWindow", &info)) std::_Exit(6);
    // The freed atom is free for the next registration of the process.
    WNDCLASSEXW foreign = {};
    foreign.cbSize = sizeof(foreign);
    foreign.lpfnWndProc = &ForeignWindowProc;
    foreign.hInstance = module;
    foreign.lpszClassName = round == 0 ? L"ForeignA" : L"ForeignB";
    if (::RegisterClassExW(&foreign) == 0) std::_Exit(7);
  }
  std::_Exit(0);
}

TEST(MessageWindowTest, ExitRegistryUnregistersTheClassAndALaterWindowRegistersItAgain) {
  EXPECT_EXIT(RegisterUnregisterAndRegisterAgain(), test::ExitedWithExactCode(0), "");
}

}  // namespace
}  // namespace base
