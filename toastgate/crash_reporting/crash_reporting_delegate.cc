/*
 * Holds the one process-wide delegate and the base answers each virtual gives. Install publishes
 * the delegate into an atomic slot that starts null, and Get reads it back. The base answers,
 * taken together, report no product and keep uploads off, because no policy decides and the run
 * counts as unattended without consent.
 */
#include "toastgate/crash_reporting/crash_reporting_delegate.h"

#include <atomic>

#include "base/check.h"

namespace toastgate {
namespace {

// Null until Install; it is set once and never cleared, so a pointer taken from Get stays valid
// for the rest of the process.
std::atomic<CrashReportingDelegate*> g_delegate{nullptr};

}  // namespace

// static
CrashReportingDelegate* CrashReportingDelegate::Get() {
  return g_delegate.load(std::memory_order_acquire);
}

// static
void CrashReportingDelegate::Install(std::unique_ptr<CrashReportingDelegate> delegate) {
  CrashReportingDelegate* expected = nullptr;
  // The exchange succeeds only while the slot still holds null, so a second Install fails the
  // CHECK. Its release half makes the delegate's construction visible to any thread that reads it
  // through Get's acquire load.
  CHECK(g_delegate.compare_exchange_strong(expected, delegate.get(), std::memory_order_acq_rel));
  // Lives for the rest of the process.
  delegate.release();
}

// The comparison is exact and case-sensitive, so "Browser" or an empty type does not match.
bool CrashReportingDelegate::MatchesProcessType(const std::wstring& process_type) {
  return process_type == L"browser";
}

void CrashReportingDelegate::DescribeProduct(const std::wstring& /*exe_path*/,
                                             std::wstring* /*product_name*/,
                                             std::wstring* /*version*/,
                                             std::wstring* /*special_build*/,
                                             std::wstring* /*channel_name*/) {}

bool CrashReportingDelegate::IsPerUserInstall() { return true; }
bool CrashReportingDelegate::WantsLargerDumps() { return false; }
bool CrashReportingDelegate::DumpDirectory(std::wstring* /*folder*/) { return false; }
bool CrashReportingDelegate::MetricsDirectory(std::wstring* /*folder*/) { return false; }
// Returning true here, together with no consent and no policy, keeps uploads off for the base
// delegate.
bool CrashReportingDelegate::IsUnattended() { return true; }
bool CrashReportingDelegate::HasStatsConsent() { return false; }
bool CrashReportingDelegate::IsInStatsSample() { return true; }
bool CrashReportingDelegate::ReportingPolicy(bool* /*enabled*/) { return false; }
std::string CrashReportingDelegate::UploadEndpoint() { return kDefaultUploadEndpoint; }
std::string CrashReportingDelegate::UserId() { return std::string(); }

}  // namespace toastgate
