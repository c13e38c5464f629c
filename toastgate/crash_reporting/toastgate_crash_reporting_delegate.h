// toastgate's answers to the crash-reporting set-up, from its install
// details, the updater's and the policies' registry values, its user data
// folder and its environment.

#ifndef TOASTGATE_CRASH_REPORTING_TOASTGATE_CRASH_REPORTING_DELEGATE_H_
#define TOASTGATE_CRASH_REPORTING_TOASTGATE_CRASH_REPORTING_DELEGATE_H_

#include <string>

#include "toastgate/crash_reporting/crash_reporting_delegate.h"

namespace toastgate {

// The report database's folder: the user data folder and "\Crashpad";
// false (and nothing) when the user data folder is not known.
bool CrashDumpDirectory(std::wstring* folder);

// Has no state; needs the process-wide install details.
class ToastgateCrashReportingDelegate final : public CrashReportingDelegate {
 public:
  bool MatchesProcessType(const std::wstring& process_type) override;
  // "Orvane", the executable's "ProductVersion" and "SpecialBuild" (version
  // "0.0.0.0-devel" and no special build without a version resource), and
  // the channel with the extended-stable modifier.
  void DescribeProduct(const std::wstring& exe_path, std::wstring* product_name,
                       std::wstring* version, std::wstring* special_build,
                       std::wstring* channel_name) override;
  bool IsPerUserInstall() override;
  // Every channel but stable.
  bool WantsLargerDumps() override;
  bool DumpDirectory(std::wstring* folder) override;
  // The user data folder, when there is one.
  bool MetricsDirectory(std::wstring* folder) override;
  // "SOLVANE_HEADLESS" exists, whatever its value.
  bool IsUnattended() override;
  bool HasStatsConsent() override;
  bool IsInStatsSample() override;
  bool ReportingPolicy(bool* enabled) override;
};

}  // namespace toastgate

#endif  // TOASTGATE_CRASH_REPORTING_TOASTGATE_CRASH_REPORTING_DELEGATE_H_
