// The installer stub's run, from configuration to exit code.

#ifndef BOOTPACK_INSTALLER_H_
#define BOOTPACK_INSTALLER_H_

#include <windows.h>

#include "bootpack/exit_outcome.h"

namespace bootpack {

// Runs the whole installation for the stub image `module` (whose resources
// carry the payloads) and returns how it ended.
ExitOutcome RunInstaller(HMODULE module);

// Writes the folder of `module`'s file, with its trailing backslash, into
// `directory` (kMaxPathUnits units). On failure the outcome is kPathTooLong
// with the Windows error that stopped it.
bool GetInstallerDirectory(HMODULE module, wchar_t* directory, ExitOutcome* outcome);

}  // namespace bootpack

#endif  // BOOTPACK_INSTALLER_H_
