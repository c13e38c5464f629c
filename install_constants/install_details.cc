/*
 * Works out which install mode the running executable belongs to, whether it is a system-level
 * install and which channel it follows, then publishes that for the whole process.
 * InitInstallDetailsFromModule reads the module path and passes it to BuildInstallDetails. That
 * function takes the folder suffix after "Browser" in front of the last "\Application", picks the
 * install mode whose suffix matches, checks for Program Files and reads the updater's registry
 * values, and ResolveChannel turns them into a channel. SetForProcess stores the result in an
 * atomic global, which Get and GetElevatorClsid read, so it must run before either.
 */
#include "install_constants/install_details.h"

#include <atomic>
#include <utility>

#include "base/check.h"
#include "install_constants/native_registry.h"

namespace install_constants {
namespace {

constexpr wchar_t kApplicationFolder[] = L"\\Application";
constexpr size_t kApplicationFolderLength = std::size(kApplicationFolder) - 1;
constexpr wchar_t kBrowserFolderPrefix[] = L"Browser";
constexpr size_t kBrowserFolderPrefixLength = std::size(kBrowserFolderPrefix) - 1;
// Paths this short cannot hold a mode folder and "\Application".
constexpr size_t kMaxPathLengthWithoutSuffix = 18;
constexpr DWORD kPathBufferLength = MAX_PATH;

constexpr wchar_t kClientsKeyPrefix[] = L"Software\\Orvane\\Update\\Clients\\";
constexpr wchar_t kClientStateKeyPrefix[] = L"Software\\Orvane\\Update\\ClientState\\";
constexpr wchar_t kClientStateMediumKeyPrefix[] = L"Software\\Orvane\\Update\\ClientStateMedium\\";

// Owns the published details. It is set only through SetForProcess and read without a lock through
// Get.
std::atomic<InstallDetails*> g_process_details{nullptr};

bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool StartsWithIgnoringCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Reads one of the updater's values in the 32-bit view.
std::wstring ReadUpdaterValue(bool system_level, const std::wstring& subkey,
                              const wchar_t* value_name) {
  std::wstring value;
  const NativeRoot root = system_level ? NativeRoot::kLocalMachine : NativeRoot::kCurrentUser;
  if (!QueryNativeStringValue(root, KEY_WOW64_32KEY, subkey.c_str(), value_name, &value)) {
    value.clear();
  }
  return value;
}

}  // namespace

const char kProductVersion[] = "1.0.0.0";

InstallDetails::~InstallDetails() = default;

void InstallDetails::SetForProcess(std::unique_ptr<InstallDetails> details) {
  // Swaps in the new object and deletes the previous one. Pointers that Get returned earlier must
  // not be used after a later call.
  delete g_process_details.exchange(details.release(), std::memory_order_acq_rel);
}

const InstallDetails* InstallDetails::Get() {
  return g_process_details.load(std::memory_order_acquire);
}

// The payload's string pointers start out pointing at this object's own members. Each setter
// re-points them after it moves in a new string.
PrimaryInstallDetails::PrimaryInstallDetails() : InstallDetails(&payload_), payload_{} {
  payload_.size = sizeof(InstallDetailsPayload);
  payload_.product_version = kProductVersion;
  payload_.channel = channel_.c_str();
  payload_.update_ap = update_ap_.c_str();
  payload_.update_cohort_name = update_cohort_name_.c_str();
}

PrimaryInstallDetails::~PrimaryInstallDetails() = default;

void PrimaryInstallDetails::set_channel(std::wstring channel) {
  channel_ = std::move(channel);
  payload_.channel = channel_.c_str();
  // Only the channel also carries a length in the payload.
  payload_.channel_length = channel_.size();
}

void PrimaryInstallDetails::set_channel_override(std::wstring channel_override) {
  channel_override_ = std::move(channel_override);
  payload_.channel_override = channel_override_.c_str();
}

void PrimaryInstallDetails::set_update_ap(std::wstring update_ap) {
  update_ap_ = std::move(update_ap);
  payload_.update_ap = update_ap_.c_str();
}

void PrimaryInstallDetails::set_update_cohort_name(std::wstring cohort_name) {
  update_cohort_name_ = std::move(cohort_name);
  payload_.update_cohort_name = update_cohort_name_.c_str();
}

void InitInstallDetailsFromModule() {
  wchar_t path[kPathBufferLength];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, kPathBufferLength);
  // A truncated path names no file either.
  const bool read = length != 0 && length < kPathBufferLength;
  InstallDetails::SetForProcess(BuildInstallDetails(read ? std::wstring(path, length) : L""));
}

std::unique_ptr<PrimaryInstallDetails> BuildInstallDetails(const std::wstring& exe_path) {
  auto details = std::make_unique<PrimaryInstallDetails>();
  const std::wstring suffix = ExtractInstallSuffix(exe_path);
  // The stable mode is the fallback when no mode's suffix matches.
  const InstallMode* mode = &kInstallModes[kStableIndex];
  for (const InstallMode& candidate : kInstallModes) {
    if (EqualsIgnoringCase(suffix, candidate.install_suffix)) {
      mode = &candidate;
      break;
    }
  }
  // System level needs both a mode that allows it and a path under Program Files.
  const bool system_level = mode->supports_system_level && IsInProgramFilesDirectory(exe_path);
  details->set_mode(mode);
  details->set_system_level(system_level);

  std::optional<std::wstring> channel_value(std::in_place);
  if (!QueryNativeStringValue(system_level ? NativeRoot::kLocalMachine : NativeRoot::kCurrentUser,
                              KEY_WOW64_32KEY, ClientsKeyPathFor(mode->app_guid).c_str(),
                              L"channel", &*channel_value)) {
    // A missing Clients "channel" value becomes nullopt. ResolveChannel then treats it as no
    // registry choice at all, which differs from an empty value.
    channel_value.reset();
  }
  std::wstring update_ap;
  std::wstring cohort_name;
  ResolvedChannel resolved =
      ResolveChannel(*mode, system_level, channel_value, &update_ap, &cohort_name);
  details->set_channel(std::move(resolved.channel));
  details->set_channel_origin(resolved.origin);
  // The override is recorded only when the registry value decided the channel, so it can be empty
  // or "stable".
  if (resolved.origin == kChannelOriginRegistry) details->set_channel_override(*channel_value);
  details->set_is_extended_stable(resolved.is_extended_stable);
  details->set_update_ap(std::move(update_ap));
  details->set_update_cohort_name(std::move(cohort_name));
  return details;
}

const GUID* GetElevatorClsid() {
  const InstallDetails* details = InstallDetails::Get();
  // Crashes when SetForProcess has not run yet.
  CHECK(details != nullptr);
  return &details->mode().elevator_clsid;
}

std::wstring ExtractInstallSuffix(const std::wstring& exe_path) {
  const std::wstring_view path(exe_path);
  if (path.size() <= kMaxPathLengthWithoutSuffix) return std::wstring();
  // Only the last "\Application" counts.
  size_t match = std::wstring_view::npos;
  // Scans backward from the last position where "\Application" still fits. Only that last match is
  // checked, so "…\ApplicationData\a.exe" yields no suffix even when an earlier "\Application"
  // would have fit.
  for (size_t i = path.size() - kApplicationFolderLength + 1; i-- > 0;) {
    if (EqualsIgnoringCase(path.substr(i, kApplicationFolderLength), kApplicationFolder)) {
      match = i;
      break;
    }
  }
  if (match == std::wstring_view::npos) return std::wstring();
  const size_t match_end = match + kApplicationFolderLength;
  // The match must end the path or be followed by a separator, which rejects a folder such as
  // "\ApplicationX".
  if (match_end != path.size() && path[match_end] != L'\\') return std::wstring();

  // For "D:\BrowserDev\Application" the match is at index 13, the separator before it is at 2, the
  // folder is "BrowserDev" and the result is "Dev". A match at index 0 gives an empty folder,
  // which fails the prefix check.
  const size_t previous_separator = path.find_last_of(L'\\', match == 0 ? 0 : match - 1);
  const size_t folder_start =
      previous_separator == std::wstring_view::npos || match == 0 ? 0 : previous_separator + 1;
  const std::wstring_view folder = path.substr(folder_start, match - folder_start);
  if (!StartsWithIgnoringCase(folder, kBrowserFolderPrefix)) return std::wstring();
  return std::wstring(folder.substr(kBrowserFolderPrefixLength));
}

bool IsInProgramFilesDirectory(const std::wstring& path) {
  for (const wchar_t* name : {L"PROGRAMFILES", L"PROGRAMFILES(X86)", L"PROGRAMW6432"}) {
    wchar_t value[kPathBufferLength];
    const DWORD length = ::GetEnvironmentVariableW(name, value, kPathBufferLength);
    if (length == 0 || length >= kPathBufferLength) continue;
    std::wstring_view folder(value, length);
    while (!folder.empty() && folder.back() == L'\\') folder.remove_suffix(1);
    if (folder.empty()) continue;
    if (!StartsWithIgnoringCase(path, folder)) continue;
    // The path must equal the folder or go on with a separator, so "C:\Program Files Extra" does
    // not count as being under "C:\Program Files".
    if (path.size() == folder.size() || path[folder.size()] == L'\\') return true;
  }
  return false;
}

std::wstring ClientsKeyPathFor(const wchar_t* app_guid) {
  return std::wstring(kClientsKeyPrefix) + app_guid;
}

std::wstring ClientStateKeyPathFor(const wchar_t* app_guid) {
  return std::wstring(kClientStateKeyPrefix) + app_guid;
}

std::wstring ClientStateMediumKeyPathFor(const wchar_t* app_guid) {
  return std::wstring(kClientStateMediumKeyPrefix) + app_guid;
}

std::wstring InstallDetails::ClientStateKeyPath() const {
  return ClientStateKeyPathFor(mode().app_guid);
}

std::wstring InstallDetails::ClientStateMediumKeyPath() const {
  return ClientStateMediumKeyPathFor(mode().app_guid);
}

ResolvedChannel ResolveChannel(const InstallMode& mode, bool system_level,
                               const std::optional<std::wstring>& channel_value,
                               std::wstring* update_ap, std::wstring* update_cohort_name) {
  const std::wstring client_state = ClientStateKeyPathFor(mode.app_guid);
  // The ap and cohort values come from the ClientState key in the same root and 32-bit view. A
  // null output pointer skips its read.
  if (update_ap != nullptr) *update_ap = ReadUpdaterValue(system_level, client_state, L"ap");
  if (update_cohort_name != nullptr) {
    *update_cohort_name = ReadUpdaterValue(system_level, client_state + L"\\cohort", L"name");
  }

  ResolvedChannel resolved;
  if (mode.channel_strategy == kChannelFromRegistry && channel_value.has_value()) {
    const std::wstring& value = *channel_value;
    resolved.origin = kChannelOriginRegistry;
    // Empty or "stable" keeps the channel as ResolvedChannel constructs it, but the origin is
    // still marked as coming from the registry.
    if (value.empty() || EqualsIgnoringCase(value, L"stable")) return resolved;
    if (EqualsIgnoringCase(value, L"extended")) {
      resolved.is_extended_stable = true;
      return resolved;
    }
    if (EqualsIgnoringCase(value, L"beta") || EqualsIgnoringCase(value, L"dev")) {
      resolved.channel = EqualsIgnoringCase(value, L"beta") ? L"beta" : L"dev";
      return resolved;
    }
  }
  // This is reached by modes that do not use the registry, by a missing value and by an
  // unrecognised value such as "canary". Each of these takes the mode's default with the default
  // origin.
  resolved.channel = mode.default_channel;
  resolved.origin = kChannelOriginDefault;
  return resolved;
}

}  // namespace install_constants
