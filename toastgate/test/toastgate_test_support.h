// Helpers of the programs that drive toastgate.exe from outside, as tests
// and the demo do: an install layout with the stand-in browser, starting
// the server, and reaching its activator as Windows would.

#ifndef TOASTGATE_TEST_TOASTGATE_TEST_SUPPORT_H_
#define TOASTGATE_TEST_TOASTGATE_TEST_SUPPORT_H_

#include <windows.h>
#include <wrl/client.h>

#include <memory>
#include <string>
#include <vector>

#include "base/metrics/histogram_samples.h"

#include "base/win/owned_process.h"
#include "toastgate/crash_client/stand_in_browser_records.h"
#include "toastgate/notification_activation_callback.h"

namespace toastgate::test {

// <root>\Application\1.2.3.4\toastgate.exe, copied from `build_folder`
// (which holds toastgate.exe, the test proxy and
// stand_in_browser\browser.exe).
class InstallLayout {
 public:
  InstallLayout(const std::wstring& root, const std::wstring& build_folder);

  // Whether the folders were made and toastgate.exe copied.
  bool valid() const { return valid_; }
  const std::wstring& application_folder() const { return application_folder_; }
  const std::wstring& version_folder() const { return version_folder_; }
  std::wstring toastgate() const { return version_folder_ + L"\\toastgate.exe"; }

  // Copies the stand-in browser into `folder` as browser.exe.
  bool AddBrowser(const std::wstring& folder) const;

 private:
  std::wstring build_folder_;
  std::wstring application_folder_;
  std::wstring version_folder_;
  bool valid_ = false;
};

// Waits for `count` records of the stand-in browser in `folder` that could
// be read whole (a record being renamed may read as empty for a moment),
// while the test's processes work, and returns what is there then.
std::vector<BrowserStart> WaitForReadableStarts(const std::wstring& folder, size_t count);

// Whether `start` is the crash handler's: the browser executable started
// with "--type=crashpad-handler".
bool IsCrashHandlerStart(const BrowserStart& start);

// The program and arguments of a start of the stand-in browser, as the
// shell splits its command line.
std::vector<std::wstring> Argv(const BrowserStart& start);

// The metrics files "<14 digits>.pma" in `user_data_folder`\ToastgateMetrics.
std::vector<std::wstring> MetricsFiles(const std::wstring& user_data_folder);

// The samples of histogram `name` in the metrics file at `path`, read back
// with the persistent-histogram code; null when the file holds none.
std::unique_ptr<base::HistogramSamples> MetricsFileSamples(const std::wstring& path,
                                                           const std::string& name);

// The test proxy/stub DLL in `build_folder`.
std::wstring ProxyStubPath(const std::wstring& build_folder);

// Starts `program` with `arguments` in this process's environment; invalid
// when it did not start.
base::OwnedProcess StartServer(const std::wstring& program, const std::wstring& arguments);

// Creates an activator of the stable mode's toast-activator class in
// another process, trying again while the server is still starting, as
// long as `server` (when given) runs and the test's processes work.
HRESULT ConnectActivator(HANDLE server,
                         Microsoft::WRL::ComPtr<INotificationActivationCallback>* activator);

// The stable mode's toast-activator class id, which a server outside a
// "Browser <suffix>" folder registers.
const CLSID& StableToastActivatorClsid();

}  // namespace toastgate::test

#endif  // TOASTGATE_TEST_TOASTGATE_TEST_SUPPORT_H_
