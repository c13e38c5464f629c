/*
 * Reads the running install's details and the few registry values that decide usage-statistics
 * consent, the upload sample and the metrics-reporting policy. Each query opens a native registry
 * key, reads one value as a 4-byte DWORD and closes the key again. Consent is decided by a fixed
 * order of lookups: policy first, then the updater's values. Every accessor dereferences the
 * process-wide install details, which must be set before the first call. The file also holds two
 * small readers: one converts wide text to UTF-8, the other reads an environment variable.
 */
#include "toastgate/install_util.h"

#include <vector>

#include "install_constants/install_details.h"

namespace toastgate {
namespace {

using install_constants::InstallDetails;
using install_constants::NativeRoot;

constexpr wchar_t kPolicyKeyPrefix[] = L"SOFTWARE\\Policies\\";
constexpr wchar_t kMetricsReportingPolicy[] = L"MetricsReportingEnabled";
constexpr wchar_t kUsageStatsValue[] = L"usagestats";
constexpr wchar_t kInSampleValue[] = L"UsageStatsInSample";
// The registry view the updater writes.
constexpr ACCESS_MASK kUpdaterView = KEY_WOW64_32KEY;
// Policies are read in the process's own view.
constexpr ACCESS_MASK kDefaultView = 0;

// Dereferences the process-wide pointer with no null check, so the details must already be set.
const InstallDetails& Details() { return *InstallDetails::Get(); }

// The policy path leaves out the install suffix, so every install mode reads the same key:
// "SOFTWARE\Policies\Orvane\Browser".
std::wstring PolicyKeyPath() {
  std::wstring path(kPolicyKeyPrefix);
  AppendProductRegistryPath(false, &path);
  return path;
}

}  // namespace

bool IsSystemLevelInstall() { return Details().system_level(); }

const CLSID* ToastActivatorClsid() { return &Details().mode().toast_activator_clsid; }

void AppendProductRegistryPath(const install_constants::InstallMode& mode, bool include_suffix,
                               std::wstring* path) {
  path->append(L"Orvane\\Browser");
  // With `include_suffix` set, the beta mode yields "Orvane\Browser Beta"; stable has an empty
  // suffix and yields "Orvane\Browser".
  if (include_suffix) path->append(mode.install_suffix);
}

void AppendProductRegistryPath(bool include_suffix, std::wstring* path) {
  AppendProductRegistryPath(Details().mode(), include_suffix, path);
}

std::wstring ChannelNameForReports(bool with_extended_modifier) {
  // The extended-stable check comes before the channel text, so an extended-stable install reports
  // "extended" even though its channel text is empty.
  if (with_extended_modifier && Details().payload().is_extended_stable) return L"extended";
  return std::wstring(Details().channel());
}

ChannelKind GetChannelKind() {
  const std::wstring_view channel = Details().channel();
  // Stable is the empty channel. The comparisons are case-sensitive, so "Beta", "beta " and
  // "stable" all classify as unknown.
  if (channel.empty()) return kChannelStable;
  if (channel == L"beta") return kChannelBeta;
  if (channel == L"dev") return kChannelDev;
  if (channel == L"canary") return kChannelCanary;
  return kChannelUnknown;
}

bool ReadMetricsReportingPolicy(bool* enabled) {
  const std::wstring key = PolicyKeyPath();
  DWORD value = 0;
  // The machine policy wins whenever it can be read; the user policy is consulted only when the
  // machine value is missing or not a DWORD.
  if (!QueryNativeDwordValue(NativeRoot::kLocalMachine, kDefaultView, key.c_str(),
                             kMetricsReportingPolicy, &value) &&
      !QueryNativeDwordValue(NativeRoot::kCurrentUser, kDefaultView, key.c_str(),
                             kMetricsReportingPolicy, &value)) {
    return false;
  }
  *enabled = value != 0;
  return true;
}

bool HasUsageStatsConsent() {
  bool policy_enabled = false;
  // An existing policy decides alone: a policy of 0 denies consent even when the updater recorded
  // consent.
  if (ReadMetricsReportingPolicy(&policy_enabled)) return policy_enabled;

  DWORD value = 0;
  const bool system_level = IsSystemLevelInstall();
  // For a per-machine install, a readable ClientStateMedium value ends the search. A 0 there
  // denies consent even when ClientState holds 1.
  if (system_level && QueryNativeDwordValue(NativeRoot::kLocalMachine, kUpdaterView,
                                            Details().ClientStateMediumKeyPath().c_str(),
                                            kUsageStatsValue, &value)) {
    return value == 1;
  }
  // A per-user install reads only the current user's ClientState, and a per-machine install reads
  // only the local machine's. Only the value 1 counts as consent, so 2 does not.
  const NativeRoot root = system_level ? NativeRoot::kLocalMachine : NativeRoot::kCurrentUser;
  return QueryNativeDwordValue(root, kUpdaterView, Details().ClientStateKeyPath().c_str(),
                               kUsageStatsValue, &value) &&
         value == 1;
}

bool IsInUsageStatsSample() {
  // The sample flag lives under the mode's own suffixed key in the current user's updater view; a
  // stable install never reads "Browser Dev".
  std::wstring key(L"Software\\");
  AppendProductRegistryPath(true, &key);
  DWORD value = 0;
  if (!QueryNativeDwordValue(NativeRoot::kCurrentUser, kUpdaterView, key.c_str(), kInSampleValue,
                             &value)) {
    // A missing or non-DWORD value keeps the install in the sample.
    return true;
  }
  return value == 1;
}

bool QueryNativeDwordValue(NativeRoot root, ACCESS_MASK view, const wchar_t* key_path,
                           const wchar_t* value_name, DWORD* value) {
  HANDLE key = nullptr;
  if (!install_constants::internal::OpenNativeKey(root, key_path, view | KEY_QUERY_VALUE, &key,
                                                  nullptr)) {
    return false;
  }
  ULONG type = REG_NONE;
  std::vector<uint8_t> bytes;
  const bool read = install_constants::internal::QueryNativeValue(key, value_name, &type, &bytes);
  // The key is closed before the result is checked, so it is released on every path after a
  // successful open.
  install_constants::internal::CloseNativeKey(key);
  // A value is rejected unless it is REG_DWORD with at least four bytes; `value` is left untouched
  // on every failure.
  if (!read || type != REG_DWORD || bytes.size() < sizeof(DWORD)) return false;
  *value = static_cast<DWORD>(bytes[0]) | static_cast<DWORD>(bytes[1]) << 8 |
           static_cast<DWORD>(bytes[2]) << 16 | static_cast<DWORD>(bytes[3]) << 24;
  return true;
}

std::string WideToUtf8Text(std::wstring_view text) {
  if (text.empty()) return std::string();
  // The explicit length makes embedded NULs part of the text and means no terminator is written;
  // the first call only measures the output.
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string utf8(static_cast<size_t>(length), '\0');
  // A second conversion that produces a different count than the measured one yields empty text
  // rather than a partial result.
  if (::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                            length, nullptr, nullptr) != length) {
    return std::string();
  }
  return utf8;
}

std::wstring ReadEnvironmentString(const wchar_t* name) {
  // The sizing call returns the length including the terminator, for example 4 for "abc"; an
  // empty-valued variable gives 1 and so also ends as empty text.
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::wstring();
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  // The second call returns the length without the terminator (3 for "abc"). A result at least as
  // large as the buffer means the variable grew between the two calls.
  if (length == 0 || length >= size) return std::wstring();
  value.resize(length);
  return value;
}

}  // namespace toastgate
