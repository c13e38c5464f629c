// How the crash-reporting set-up asks the program for its product, paths,
// consent and upload settings. A program installs one delegate, once, before
// crash reporting starts; the base answers suit a program that reports
// nothing of its own.

#ifndef TOASTGATE_CRASH_REPORTING_CRASH_REPORTING_DELEGATE_H_
#define TOASTGATE_CRASH_REPORTING_CRASH_REPORTING_DELEGATE_H_

#include <memory>
#include <string>

namespace toastgate {

class CrashReportingDelegate {
 public:
  // The maker's crash-report upload address.
  static constexpr char kDefaultUploadEndpoint[] = "https://crashreports.orvane.com/cr/report";

  virtual ~CrashReportingDelegate() = default;

  // The installed delegate; null before `Install`.
  static CrashReportingDelegate* Get();
  // Installs `delegate` for the rest of the process; a second installation
  // is a broken invariant.
  static void Install(std::unique_ptr<CrashReportingDelegate> delegate);

  // Whether crash reporting serves a process of `process_type`; base: only
  // "browser".
  virtual bool MatchesProcessType(const std::wstring& process_type);
  // The product name, version, special build and channel name for the
  // executable at `exe_path`; base: nothing.
  virtual void DescribeProduct(const std::wstring& exe_path, std::wstring* product_name,
                               std::wstring* version, std::wstring* special_build,
                               std::wstring* channel_name);
  virtual bool IsPerUserInstall();
  // Whether dumps may gather more indirectly referenced memory.
  virtual bool WantsLargerDumps();
  // The report database's folder; false when there is none.
  virtual bool DumpDirectory(std::wstring* folder);
  // The crash handler's metrics folder; false when there is none.
  virtual bool MetricsDirectory(std::wstring* folder);
  // Whether no user watches this run; base: true.
  virtual bool IsUnattended();
  virtual bool HasStatsConsent();
  virtual bool IsInStatsSample();
  // Whether a policy decides about uploads, and then its value.
  virtual bool ReportingPolicy(bool* enabled);
  virtual std::string UploadEndpoint();
  // Put in reports when not empty.
  virtual std::string UserId();
};

}  // namespace toastgate

#endif  // TOASTGATE_CRASH_REPORTING_CRASH_REPORTING_DELEGATE_H_
