// The COM object that Windows activates when the user clicks one of the
// browser's toast notifications: it starts the browser with the
// notification's launch identifier and inline reply, and lets it take the
// foreground.

#ifndef TOASTGATE_NOTIFICATION_ACTIVATOR_H_
#define TOASTGATE_NOTIFICATION_ACTIVATOR_H_

#include <windows.h>

#include "base/files/fs_path.h"
#include "base/win/com_server_module.h"
#include "toastgate/notification_activation_callback.h"

namespace toastgate {

// The browser executable's file name.
inline constexpr wchar_t kBrowserExecutable[] = L"browser.exe";

// Outcome of a launch, "Notifications.Toastgate.NotificationActivatorPrimaryStatus".
enum NotificationActivatorPrimaryStatus : int {
  kLaunchSucceeded = 0,
  kBrowserNotFound = 1,
  kShellExecuteFailed = 2,
  // The launch id or the inline reply does not fit the browser's command
  // line; the browser was not started.
  kLaunchTooLong = 3,
};

// Bits of "Notifications.Toastgate.NotificationActivatorSecondaryStatus",
// recorded after a successful launch.
enum NotificationActivatorSecondaryStatus : int {
  kLaunchIdEmpty = 1 << 0,
  kAllowSetForegroundWindowFailed = 1 << 1,
  kNoProcessHandle = 1 << 2,
};

// The browser executable: browser.exe in the parent of the running
// executable's folder, else in that folder; empty when neither exists.
base::FsPath LocateBrowserExecutable();

class NotificationActivator final : public INotificationActivationCallback {
 public:
  // Starts with one reference and counts one living object of the server
  // until it is destroyed.
  NotificationActivator();
  NotificationActivator(const NotificationActivator&) = delete;
  NotificationActivator& operator=(const NotificationActivator&) = delete;

  // IUnknown. The reference count saturates at its largest value.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // INotificationActivationCallback. Starts the browser with
  // "--notification-launch-id" and, from the first "userResponse" pair,
  // "--notification-inline-reply".
  HRESULT STDMETHODCALLTYPE Activate(LPCWSTR app_user_model_id, LPCWSTR invoked_args,
                                     const NOTIFICATION_USER_INPUT_DATA* data,
                                     ULONG count) override;

  void SetReferenceCountForTesting(LONG count) { references_.SetForTesting(count); }

 private:
  ~NotificationActivator();

  base::SaturatingRefCount references_{1};
};

namespace internal {

// `LocateBrowserExecutable` for an executable in `exe_folder`.
base::FsPath LocateBrowserExecutableIn(const base::FsPath& exe_folder);

// The parameters text of the browser's launch.
std::wstring BuildLaunchParameters(LPCWSTR invoked_args, const NOTIFICATION_USER_INPUT_DATA* data,
                                   ULONG count);

// The longest command line, its terminating null left out, that Windows
// starts a program with.
inline constexpr size_t kMaxCommandLineUnits = 32766;

// Whether `browser` started with `parameters` gets them whole: the command
// line is the quoted path, a blank and the parameters.
bool LaunchFits(const base::FsPath& browser, const std::wstring& parameters);

// The HRESULT of a failed launch whose last error is `error`: never a
// success code.
HRESULT HresultFromLaunchError(DWORD error);

}  // namespace internal

}  // namespace toastgate

#endif  // TOASTGATE_NOTIFICATION_ACTIVATOR_H_
