/*
 * Handles a click on one of the browser's toast notifications by starting the browser with the
 * notification's launch identifier and first inline reply. The browser executable is looked for
 * first in the parent of this executable's folder, then beside it. After that, the command line is
 * built and checked against the Windows length limit, and the browser is started through the
 * shell. On success the started process is allowed to take the foreground. Each outcome is
 * recorded in a primary histogram, and after a successful launch a bit set of secondary conditions
 * is recorded too. Every living activator holds one object count of the COM server, which its
 * destructor gives back.
 */
#include "toastgate/notification_activator.h"

#include <shellapi.h>

#include <string>

#include "base/files/base_paths.h"
#include "base/files/file_util.h"
#include "base/files/path_service.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/process/process_command_line.h"
#include "base/win/owned_process.h"

namespace toastgate {
namespace {

// Switch names the browser reads its launch id and inline reply from.
constexpr char kLaunchIdSwitch[] = "notification-launch-id";
constexpr char kInlineReplySwitch[] = "notification-inline-reply";
// The user-input key whose value becomes the inline reply.
constexpr wchar_t kUserResponseKey[] = L"userResponse";
constexpr ULONG kShellExecuteMask =
    SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_LOG_USAGE;
// Pins the combined value of the three shell-execute flags.
static_assert(kShellExecuteMask == 0x04000140);
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

void RecordPrimaryStatus(NotificationActivatorPrimaryStatus status) {
  // The histogram is looked up once, on the first call, and kept in a function-local static for
  // the rest of the process.
  static base::HistogramBase* const histogram = base::LinearHistogram::GetOrCreate(
      "Notifications.Toastgate.NotificationActivatorPrimaryStatus", 1, 3, 4,
      base::HistogramBase::kUmaTargetedFlag);
  histogram->Add(status);
}

void RecordSecondaryStatus(int status) {
  static base::HistogramBase* const histogram = base::LinearHistogram::GetOrCreate(
      "Notifications.Toastgate.NotificationActivatorSecondaryStatus", 1, 9, 10,
      base::HistogramBase::kUmaTargetedFlag);
  histogram->Add(status);
}

// Lets the started browser take the foreground; false when Windows refused.
// The empty key press makes this process the one with the last input, which
// may hand the foreground on.
bool AllowBrowserForeground(DWORD process_id) {
  // Both events have a virtual-key code of zero: a key-down followed by its key-up.
  INPUT inputs[2] = {};
  inputs[0].type = INPUT_KEYBOARD;
  inputs[1].type = INPUT_KEYBOARD;
  inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
  ::SendInput(2, inputs, sizeof(INPUT));
  return ::AllowSetForegroundWindow(process_id) != 0;
}

}  // namespace

namespace internal {

base::FsPath LocateBrowserExecutableIn(const base::FsPath& exe_folder) {
  // For an executable in C:\A\B, C:\A\browser.exe is checked before C:\A\B\browser.exe.
  const base::FsPath in_parent = exe_folder.DirName().Append(kBrowserExecutable);
  if (base::PathExists(in_parent)) return in_parent;
  const base::FsPath beside = exe_folder.Append(kBrowserExecutable);
  if (base::PathExists(beside)) return beside;
  return base::FsPath();
}

std::wstring BuildLaunchParameters(LPCWSTR invoked_args, const NOTIFICATION_USER_INPUT_DATA* data,
                                   ULONG count) {
  base::ProcessCommandLine command_line;
  // Null arguments become an empty launch id, so the switch is always present.
  command_line.AppendSwitch(kLaunchIdSwitch, invoked_args != nullptr ? invoked_args : L"");
  // A null `data` or a `count` of 0 leaves only the launch id. Entries with a null key or another
  // key are skipped.
  for (ULONG i = 0; data != nullptr && i < count; ++i) {
    if (data[i].Key == nullptr || ::lstrcmpW(data[i].Key, kUserResponseKey) != 0) continue;
    command_line.AppendSwitch(kInlineReplySwitch, data[i].Value != nullptr ? data[i].Value : L"");
    // Only the first "userResponse" entry is used; any later ones are ignored.
    break;
  }
  // A blank where the program would be, then the switches.
  return L" " + command_line.GetArgumentsString();
}

bool LaunchFits(const base::FsPath& browser, const std::wstring& parameters) {
  // The quoted path is the path plus its two quotes: a 100-unit path gives 102, leaving 32663
  // units for the parameters.
  const size_t quoted_path = browser.value().size() + 2;
  return quoted_path + 1 + parameters.size() <= kMaxCommandLineUnits;
}

HRESULT HresultFromLaunchError(DWORD error) {
  // A failure without an error code must still fail.
  if (error == ERROR_SUCCESS) return E_FAIL;
  // A code that already has its high bit set is passed through unchanged as an HRESULT.
  if (static_cast<HRESULT>(error) < 0) return static_cast<HRESULT>(error);
  // The low 16 bits are wrapped as a Win32 HRESULT; ERROR_FILE_NOT_FOUND (2) becomes 0x80070002.
  return static_cast<HRESULT>((error & 0xFFFF) | 0x80070000);
}

}  // namespace internal

base::FsPath LocateBrowserExecutable() {
  base::FsPath exe_folder;
  // Without the executable's folder, the browser is reported as not found.
  if (!base::PathService::Get(base::kDirExe, &exe_folder)) return base::FsPath();
  return internal::LocateBrowserExecutableIn(exe_folder);
}

NotificationActivator::NotificationActivator() {
  // Counts this object as living until its destructor runs.
  base::ComServerModule::Get().IncrementObjectCount();
}

NotificationActivator::~NotificationActivator() {
  // May end the server when this was its last object.
  base::ComServerModule::Get().DecrementObjectCount();
}

HRESULT NotificationActivator::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_INotificationActivationCallback)) {
    return E_NOINTERFACE;
  }
  *object = static_cast<INotificationActivationCallback*>(this);
  AddRef();
  return S_OK;
}

ULONG NotificationActivator::AddRef() { return references_.Increment(); }

ULONG NotificationActivator::Release() {
  const ULONG count = references_.Decrement();
  // The object deletes itself when the count reaches zero, and the returned zero must not be
  // followed by any use of it.
  if (count == 0) delete this;
  return count;
}

HRESULT NotificationActivator::Activate(LPCWSTR, LPCWSTR invoked_args,
                                        const NOTIFICATION_USER_INPUT_DATA* data, ULONG count) {
  const base::FsPath browser = LocateBrowserExecutable();
  if (browser.empty()) {
    RecordPrimaryStatus(kBrowserNotFound);
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }

  int secondary_status = 0;
  // An absent or empty launch id still launches the browser; it is only noted as a secondary bit.
  if (invoked_args == nullptr || invoked_args[0] == L'\0') secondary_status |= kLaunchIdEmpty;
  const std::wstring parameters = internal::BuildLaunchParameters(invoked_args, data, count);
  // A cut command line would hand the browser another id or reply than the
  // user's.
  if (!internal::LaunchFits(browser, parameters)) {
    RecordPrimaryStatus(kLaunchTooLong);
    return E_INVALIDARG;
  }

  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  info.fMask = kShellExecuteMask;
  // Points into `browser` and `parameters`, which both outlive the shell call.
  info.lpFile = browser.value().c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    // The error is read at once, before the histogram call can overwrite it.
    const DWORD error = ::GetLastError();
    RecordPrimaryStatus(kShellExecuteFailed);
    return internal::HresultFromLaunchError(error);
  }

  // The handle is wrapped for the rest of the block and is used only to find the process id.
  if (info.hProcess != nullptr) {
    const base::OwnedProcess process(info.hProcess);
    if (!AllowBrowserForeground(::GetProcessId(process.Handle()))) {
      secondary_status |= kAllowSetForegroundWindowFailed;
    }
  } else {
    secondary_status |= kNoProcessHandle;
  }
  // Secondary bits are recorded only after a successful launch, including the empty-id bit that
  // was set before the launch.
  RecordPrimaryStatus(kLaunchSucceeded);
  RecordSecondaryStatus(secondary_status);
  return S_OK;
}

}  // namespace toastgate
