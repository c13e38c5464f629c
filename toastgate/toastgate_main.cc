// toastgate's program entry: COM starts it with "-Embedding" when the user
// clicks one of the browser's toast notifications. It prepares the process,
// serves the notification activator until COM has released the last
// object, and exits.

#include <windows.h>

#include <string>

#include "base/files/fs_path.h"
#include "base/memory/exit_callback_registry.h"
#include "base/metrics/persistent_histogram_storage.h"
#include "base/process/process_command_line.h"
#include "base/process/termination_handlers.h"
#include "base/win/scoped_winrt_initializer.h"
#include "install_constants/install_details.h"
#include "toastgate/com_server_module.h"
#include "toastgate/crash_reporting/crash_reporting.h"
#include "toastgate/notification_activator.h"
#include "toastgate/user_data_dir.h"

namespace {

// The folder below the user data folder that receives the metrics file.
constexpr char kMetricsName[] = "ToastgateMetrics";
// The exit code when the Windows Runtime cannot be initialised.
constexpr int kWinrtInitFailed = -1;

// Serves activations until the last object is released.
void ServeActivations() {
  const toastgate::RuntimeStopwatch stopwatch;
  toastgate::ComServerModule module;
  // A failure is recorded in the module's status histogram; the exit code
  // does not tell it.
  module.Serve();
  toastgate::RecordServerRuntime(stopwatch.Elapsed());
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  // Destroyed last on every path: writes the metrics file.
  base::PersistentHistogramStorage storage(kMetricsName, base::StorageDirManagement::kCreate);
  base::ProcessCommandLine::Init();
  // Started other than by COM (say, by a double click): nothing to do.
  if (!base::ProcessCommandLine::ForCurrentProcess()->HasSwitch("embedding")) {
    storage.Disable();
    return 0;
  }

  base::ExitCallbackRegistry exit_registry;
  install_constants::InitInstallDetailsFromModule();
  // The browser executable is also the crash handler; without it there is
  // no crash reporting.
  const base::FsPath browser = toastgate::LocateBrowserExecutable();
  if (!browser.empty()) toastgate::SetUpToastgateCrashReporting(browser);
  // Without a user data folder the base stays unset and no file is written.
  std::wstring user_data_folder;
  toastgate::CachedUserDataDirectory(&user_data_folder, nullptr);
  storage.SetStorageBaseDirectory(base::FsPath(user_data_folder));

  base::EnableTerminationOnHeapCorruption();
  base::EnableTerminationOnOutOfMemory();
  base::RegisterInvalidParamHandler();

  // Left initialised until the process ends, on purpose: uninitialising
  // waits for the calls in progress, and the client's release of the last
  // object is still ending on an RPC thread when serving stops. Under Wine
  // that wait can miss the call's end and last for ever, and the server
  // would never exit.
  const base::ScopedWinrtInitializer* const winrt = new base::ScopedWinrtInitializer();
  if (!winrt->Succeeded()) return kWinrtInitFailed;
  ServeActivations();
  return 0;
}
