// The installer stub's run, from configuration to exit code.

#ifndef BOOTPACK_INSTALLER_H_
#define BOOTPACK_INSTALLER_H_

#include <windows.h>

#include "bootpack/exit_outcome.h"
#include "bootpack/work_folder.h"

namespace bootpack {

struct InstallerConfig;

// Runs the whole installation for the stub image `module` (whose resources
// carry the payloads) and returns how it ended.
ExitOutcome RunInstaller(HMODULE module);

// Everything after the configuration, for a stub in `installer_directory`
// (with its trailing backslash): the work folder, the payloads of `module`,
// the setup run, the cleanup and the record for the updater. `hooks` go to
// MakeWorkDirectory; the stub passes none.
ExitOutcome InstallFromDirectory(const InstallerConfig& config, HMODULE module,
                                 const wchar_t* installer_directory,
                                 const WorkFolderHooks* hooks = nullptr);

// Writes the folder of `module`'s file, with its trailing backslash, into
// `directory` (kMaxPathUnits units). On failure the outcome is kPathTooLong
// with the Windows error that stopped it.
bool GetInstallerDirectory(HMODULE module, wchar_t* directory, ExitOutcome* outcome);

}  // namespace bootpack

#endif  // BOOTPACK_INSTALLER_H_
