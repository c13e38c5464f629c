// toastgate's view of the running install: accessors of the install
// details, the usage-statistics consent and upload sample, the
// metrics-reporting policy, the channel as crash reports name it, and the
// small registry and text readers they rest on.
//
// Everything here reads the process-wide install details, which must be
// set before the first call.

#ifndef TOASTGATE_INSTALL_UTIL_H_
#define TOASTGATE_INSTALL_UTIL_H_

#include <windows.h>

#include <string>
#include <string_view>

#include "install_constants/install_modes.h"
#include "install_constants/native_registry.h"

namespace toastgate {

// The channel as the browser classifies it.
enum ChannelKind : int {
  kChannelUnknown = 0,
  kChannelCanary = 1,
  kChannelDev = 2,
  kChannelBeta = 3,
  kChannelStable = 4,
};

// Whether the running install is a per-machine one.
bool IsSystemLevelInstall();

// The running install mode's toast-activator class id.
const CLSID* ToastActivatorClsid();

// Appends "Orvane\Browser" to `path`, then the install suffix of `mode` (or
// of the running install mode) when `include_suffix` is set.
void AppendProductRegistryPath(const install_constants::InstallMode& mode, bool include_suffix,
                               std::wstring* path);
void AppendProductRegistryPath(bool include_suffix, std::wstring* path);

// "extended" when `with_extended_modifier` is set and the install follows
// the extended stable channel; otherwise the channel text.
std::wstring ChannelNameForReports(bool with_extended_modifier);

// The running install's channel kind; the comparisons are exact.
ChannelKind GetChannelKind();

// Whether the "MetricsReportingEnabled" policy exists (HKLM first, then
// HKCU); `enabled` then tells whether it is non-zero.
bool ReadMetricsReportingPolicy(bool* enabled);

// Whether the user agreed to send usage statistics: the policy when there
// is one, else the updater's "usagestats" value. False when nothing can be
// read.
bool HasUsageStatsConsent();

// Whether this install is in the upload sample: true unless the
// "UsageStatsInSample" value reads as something other than 1.
bool IsInUsageStatsSample();

// Reads a REG_DWORD value of at least 4 bytes into `value`. `view` holds the
// registry view flags.
bool QueryNativeDwordValue(install_constants::NativeRoot root, ACCESS_MASK view,
                           const wchar_t* key_path, const wchar_t* value_name, DWORD* value);

// The UTF-8 form of `text`; empty when `text` is empty or does not convert.
std::string WideToUtf8Text(std::wstring_view text);

// The environment variable `name`; empty when it does not exist.
std::wstring ReadEnvironmentString(const wchar_t* name);

}  // namespace toastgate

#endif  // TOASTGATE_INSTALL_UTIL_H_
