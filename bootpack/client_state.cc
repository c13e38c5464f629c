// The updater's per-application key.

#include "bootpack/client_state.h"

#include "bootpack/bounded_text.h"
#include "bootpack/installer_config.h"

namespace bootpack {
namespace {

constexpr size_t kApUnits = 128;
constexpr wchar_t kFullSuffix[] = L"-full";

}  // namespace

LONG OpenAppClientStateKey(HKEY root, const wchar_t* app_guid, REGSAM access,
                           RegistryKeyHandle* key) {
  wchar_t subkey[kMaxPathUnits];
  if (!BoundedStrCopy(subkey, kMaxPathUnits, kClientStateKeyPrefix) ||
      !BoundedStrAppend(subkey, kMaxPathUnits, app_guid)) {
    return ERROR_BUFFER_OVERFLOW;
  }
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
  if (read == ERROR_FILE_NOT_FOUND) {
    ap[0] = L'\0';
  } else if (read != ERROR_SUCCESS) {
    return;
  }
  if (EndsWithNoCase(ap, kFullSuffix)) return;
  if (!BoundedStrAppend(ap, kApUnits, kFullSuffix)) return;
  key.WriteString(L"ap", ap);
}

}  // namespace bootpack
