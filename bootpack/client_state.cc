// The updater's per-application key.

#include "bootpack/client_state.h"

#include "bootpack/bounded_text.h"
#include "bootpack/installer_config.h"

namespace bootpack {
namespace {

// The "ap" value is read into, and extended in, a buffer of this many units, terminator included.
constexpr size_t kApUnits = 128;
constexpr wchar_t kFullSuffix[] = L"-full";
constexpr wchar_t kResultValue[] = L"InstallerResult";
constexpr wchar_t kErrorValue[] = L"InstallerError";
constexpr wchar_t kExtraCodeValue[] = L"InstallerExtraCode1";
// The value written to "InstallerResult" for a failed run.
constexpr uint32_t kFailedResult = 1;
// The success marker; its low 16 bits carry the retries of the removals.
constexpr uint32_t kSuccessExtraCode = 0x30000;

}  // namespace

namespace {

// Opens the run's client-state key to read and write its values.
bool OpenForUpdate(const InstallerConfig& config, RegistryKeyHandle* key) {
  return OpenAppClientStateKey(config.RegistryRoot(), config.app_guid,
                               KEY_QUERY_VALUE | KEY_SET_VALUE, key) == ERROR_SUCCESS;
}

}  // namespace

LONG OpenAppClientStateKey(HKEY root, const wchar_t* app_guid, REGSAM access,
                           RegistryKeyHandle* key) {
  wchar_t subkey[kMaxPathUnits];
  if (!BoundedStrCopy(subkey, kMaxPathUnits, kClientStateKeyPrefix) ||
      !BoundedStrAppend(subkey, kMaxPathUnits, app_guid)) {
    return ERROR_BUFFER_OVERFLOW;
  }
  // The 32-bit view is added to every access the caller passes, so every caller reads and writes
  // the same view.
  return key->Open(root, subkey, access | KEY_WOW64_32KEY);
}

void AppendFullSuffixToAp(const InstallerConfig& config) {
  RegistryKeyHandle key;
  if (OpenAppClientStateKey(config.RegistryRoot(), config.app_guid, KEY_QUERY_VALUE | KEY_SET_VALUE,
                            &key) != ERROR_SUCCESS) {
    return;
  }
  wchar_t ap[kApUnits] = {};
  const LONG read = key.ReadString(L"ap", ap, kApUnits);
  // A missing value is treated as empty, so the written value becomes just "-full".
  if (read == ERROR_FILE_NOT_FOUND) {
    ap[0] = L'\0';
  } else if (read != ERROR_SUCCESS) {
    return;
  }
  // The check ignores case, so "x64-stable-FULL" is left as it is.
  if (EndsWithNoCase(ap, kFullSuffix)) return;
  if (!BoundedStrAppend(ap, kApUnits, kFullSuffix)) return;
  key.WriteString(L"ap", ap);
}

void RecordInstallerFailure(const InstallerConfig& config, const ExitOutcome& outcome) {
  // A success has exit code 0, and nothing is written for it.
  if (outcome.succeeded()) return;
  RegistryKeyHandle key;
  if (!OpenForUpdate(config, &key)) return;
  uint32_t result = 0;
  // A value that is missing or cannot be read as a DWORD counts as no result and is overwritten; a
  // stored 0 is overwritten too.
  if (key.ReadDword(kResultValue, &result) == ERROR_SUCCESS && result != 0) return;
  key.WriteDword(kResultValue, kFailedResult);
  key.WriteDword(kErrorValue, outcome.exit_code);
  key.WriteDword(kExtraCodeValue, outcome.extra_code);
}

void RecordInstallerSuccess(const InstallerConfig& config, uint32_t delete_attempts) {
  RegistryKeyHandle key;
  if (!OpenForUpdate(config, &key)) return;
  uint32_t extra_code = kSuccessExtraCode;
  // For example, 4 attempts gives 3 retries, so 0x30003; 0 or 1 attempt leaves 0x30000. The mask
  // keeps the count in the low 16 bits.
  if (delete_attempts >= 2) extra_code |= (delete_attempts - 1) & 0xFFFF;
  key.WriteDword(kExtraCodeValue, extra_code);
}

}  // namespace bootpack
