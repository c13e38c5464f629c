/*
 * Answers the crash-reporting delegate's questions for this browser by passing each one to the
 * install helpers or to the user data folder lookup. Most answers read the process-wide install
 * details, so those details must be set before any method here runs. The report database and the
 * metrics files both live under the user data folder, and both methods report failure when that
 * folder is unknown.
 */
#include "toastgate/crash_reporting/toastgate_crash_reporting_delegate.h"

#include <memory>

#include "base/process/environment.h"
#include "base/win/file_version_info_win.h"
#include "toastgate/install_util.h"
#include "toastgate/user_data_dir.h"

namespace toastgate {

bool CrashDumpDirectory(std::wstring* folder) {
  std::wstring user_data_dir;
  std::wstring invalid_folder;
  // Without a user data folder "\Crashpad" would name the root of the
  // current drive.
  if (!CachedUserDataDirectory(&user_data_dir, &invalid_folder) || user_data_dir.empty()) {
    return false;
  }
  *folder = user_data_dir + L"\\Crashpad";
  return true;
}

// Every process type is accepted, so the one delegate serves all of them.
bool ToastgateCrashReportingDelegate::MatchesProcessType(const std::wstring& /*process_type*/) {
  return true;
}

// The product name is fixed, while the version and special build come from the executable's
// version resource.
void ToastgateCrashReportingDelegate::DescribeProduct(const std::wstring& exe_path,
                                                      std::wstring* product_name,
                                                      std::wstring* version,
                                                      std::wstring* special_build,
                                                      std::wstring* channel_name) {
  *product_name = L"Orvane";
  std::unique_ptr<base::FileVersionInfoWin> info = base::CreateFileVersionInfoWin(exe_path);
  // Without a version resource, the version is marked as a development build and the special build
  // is left empty.
  if (info != nullptr) {
    *version = info->product_version();
    *special_build = info->special_build();
  } else {
    *version = L"0.0.0.0-devel";
    special_build->clear();
  }
  *channel_name = ChannelNameForReports(true);
}

bool ToastgateCrashReportingDelegate::IsPerUserInstall() { return !IsSystemLevelInstall(); }

bool ToastgateCrashReportingDelegate::WantsLargerDumps() {
  // Only an empty channel classifies as stable, so beta, dev, canary and any unknown channel text
  // all ask for larger dumps.
  return GetChannelKind() != kChannelStable;
}

bool ToastgateCrashReportingDelegate::DumpDirectory(std::wstring* folder) {
  return CrashDumpDirectory(folder);
}

// Success is judged by whether `folder` ends up non-empty, not by the lookup's own return value.
bool ToastgateCrashReportingDelegate::MetricsDirectory(std::wstring* folder) {
  std::wstring invalid_folder;
  CachedUserDataDirectory(folder, &invalid_folder);
  return !folder->empty();
}

bool ToastgateCrashReportingDelegate::IsUnattended() {
  // An empty value counts too.
  return base::Environment::Create()->HasVar("SOLVANE_HEADLESS");
}

bool ToastgateCrashReportingDelegate::HasStatsConsent() { return HasUsageStatsConsent(); }

bool ToastgateCrashReportingDelegate::IsInStatsSample() { return IsInUsageStatsSample(); }

bool ToastgateCrashReportingDelegate::ReportingPolicy(bool* enabled) {
  return ReadMetricsReportingPolicy(enabled);
}

}  // namespace toastgate
