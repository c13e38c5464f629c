// The installer stub's run, from configuration to exit code.

#include "bootpack/installer.h"

#include "bootpack/bounded_text.h"
#include "bootpack/installer_config.h"

namespace bootpack {

bool GetInstallerDirectory(HMODULE module, wchar_t* directory, ExitOutcome* outcome) {
  const DWORD length = ::GetModuleFileNameW(module, directory, kMaxPathUnits);
  // A path we cannot read whole is no place to unpack into; ending with 0
  // would tell the updater the install succeeded.
  if (length == 0) {
    *outcome = {kPathTooLong, ::GetLastError()};
    return false;
  }
  if (length >= kMaxPathUnits) {
    *outcome = {kPathTooLong, ERROR_INSUFFICIENT_BUFFER};
    return false;
  }
  wchar_t* name = FindFileNamePart(directory, length);
  if (name == directory) {
    *outcome = {kPathTooLong, ERROR_BAD_PATHNAME};
    return false;
  }
  *name = L'\0';
  return true;
}

ExitOutcome RunInstaller(HMODULE module) {
  ExitOutcome outcome;
  InstallerConfig config;
  if (!config.Load(module)) {
    outcome = {kArgumentSplitFailed, ::GetLastError()};
  } else if (config.has_invalid_switch) {
    // Switches of another program: do nothing at all.
    outcome = {kInvalidSwitch, 0};
  } else {
    wchar_t installer_directory[kMaxPathUnits];
    GetInstallerDirectory(module, installer_directory, &outcome);
  }
  config.Clear();
  return outcome;
}

}  // namespace bootpack
