// Runs a histogram storage the way a short-lived program does, for the
// storage tests. Switches:
//   --management=create|use-existing  (create when absent)
//   --base=<folder>                   the storage base folder (none: unset)
//   --disable                         disables the storage
//   --value=<n>                       recorded in "Storage.Child.Value"
//   --second                          makes a second storage (a broken
//                                     invariant: the process traps)
//   --ready=<name> --go=<name>        signals the named event <ready> once
//                                     the histogram is recorded and waits
//                                     for the named event <go> before the
//                                     storage dies
// Logs to standard error and prints "used=<bytes>" of the segment after the
// storage is gone.

#include <windows.h>

#include <cstdio>
#include <string>

#include "base/logging/log_settings.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_histogram_storage.h"
#include "base/process/process_command_line.h"
#include "base/strings/number_conversions.h"

int main() {
  base::ProcessCommandLine::Init();
  base::InitLogging({base::kLogToStderr, nullptr});
  const base::ProcessCommandLine& command_line = *base::ProcessCommandLine::ForCurrentProcess();
  const base::StorageDirManagement management =
      command_line.GetSwitchValueAscii("management") == "use-existing"
          ? base::StorageDirManagement::kUseExisting
          : base::StorageDirManagement::kCreate;
  {
    base::PersistentHistogramStorage storage("ToastgateMetrics", management);
    if (command_line.HasSwitch("base")) {
      const std::wstring base_folder = command_line.GetSwitchValueWide("base");
      storage.SetStorageBaseDirectory(base::FsPath(base::WideSpan(base_folder)));
    }
    if (command_line.HasSwitch("disable")) storage.Disable();
    int32_t value = 0;
    if (base::StringToInt(command_line.GetSwitchValueAscii("value"), &value)) {
      base::HistogramBase* const histogram = base::LinearHistogram::GetOrCreate(
          "Storage.Child.Value", 1, 10, 11, base::HistogramBase::kUmaTargetedFlag);
      histogram->Add(value);
      histogram->Add(value);
      histogram->Add(1);
    }
    if (command_line.HasSwitch("ready")) {
      const std::wstring ready_name = command_line.GetSwitchValueWide("ready");
      const std::wstring go_name = command_line.GetSwitchValueWide("go");
      HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_name.c_str());
      HANDLE go = ::OpenEventW(SYNCHRONIZE, FALSE, go_name.c_str());
      if (ready == nullptr || go == nullptr) return 3;
      ::SetEvent(ready);
      ::WaitForSingleObject(go, INFINITE);
      ::CloseHandle(ready);
      ::CloseHandle(go);
    }
    if (command_line.HasSwitch("second")) {
      base::PersistentHistogramStorage second("Second", management);
    }
  }
  base::GlobalHistogramAllocator* const allocator = base::GlobalHistogramAllocator::Get();
  std::printf("used=%zu\n", allocator == nullptr ? 0 : allocator->memory_allocator()->Used());
  std::fflush(stdout);
  return 0;
}
