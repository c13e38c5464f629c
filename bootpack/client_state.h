// The updater's per-application key, which the installer stub reads and
// writes: the "ap" channel value now, the result values after the run.

#ifndef BOOTPACK_CLIENT_STATE_H_
#define BOOTPACK_CLIENT_STATE_H_

#include <windows.h>

#include "bootpack/exit_outcome.h"
#include "bootpack/registry.h"

namespace bootpack {

struct InstallerConfig;

inline constexpr wchar_t kClientStateKeyPrefix[] = L"Software\\Orvane\\Update\\ClientState\\";

// Opens the client-state key of `app_guid` under `root` in the 32-bit view
// into `key`, closing what it held. ERROR_BUFFER_OVERFLOW, with `key` left
// as it was, when the key's name does not fit.
LONG OpenAppClientStateKey(HKEY root, const wchar_t* app_guid, REGSAM access,
                           RegistryKeyHandle* key);

// Adds "-full" to the "ap" value (a missing value counts as empty), unless it
// ends in it already. Leaves the value as it was when the key cannot be
// opened, the value cannot be read or the result would not fit.
void AppendFullSuffixToAp(const InstallerConfig& config);

// Records a failed run for the updater: "InstallerResult" 1, "InstallerError"
// and "InstallerExtraCode1" from `outcome`, unless "InstallerResult" already
// holds a result other than 0 (one the setup program wrote stays).
void RecordInstallerFailure(const InstallerConfig& config, const ExitOutcome& outcome);

// Records a successful run: "InstallerExtraCode1" 0x30000, plus the highest
// delete-attempt count minus 1 when removals had to be retried.
void RecordInstallerSuccess(const InstallerConfig& config, uint32_t delete_attempts);

}  // namespace bootpack

#endif  // BOOTPACK_CLIENT_STATE_H_
