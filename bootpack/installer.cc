// The installer stub's run, from configuration to exit code.

#include "bootpack/installer.h"

#include "bootpack/bounded_text.h"
#include "bootpack/client_state.h"
#include "bootpack/file_removal.h"
#include "bootpack/held_folder.h"
#include "bootpack/installer_config.h"
#include "bootpack/payloads.h"
#include "bootpack/process_launch.h"
#include "bootpack/work_folder.h"

namespace bootpack {

ExitOutcome InstallFromDirectory(const InstallerConfig& config, HMODULE module,
                                 const wchar_t* installer_directory,
                                 const WorkFolderHooks* hooks) {
  wchar_t work_folder[kMaxPathUnits];
  // Held from its creation to its cleanup.
  HeldFolder held;
  ExitOutcome outcome;
  if (!MakeWorkDirectory(installer_directory, work_folder, &held, &outcome, hooks)) {
    return outcome;
  }
  AppendFullSuffixToAp(config);

  wchar_t archive_path[kMaxPathUnits] = {};
  wchar_t setup_path[kMaxPathUnits] = {};
  uint32_t delete_attempts = 0;
  outcome = ExtractPayloads(config, module, work_folder, held, archive_path, setup_path,
                            &delete_attempts);
  // The payload resources were mapped in; give their pages back before the
  // long wait for setup.
  ::SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1),
                             static_cast<SIZE_T>(-1));
  if (outcome.succeeded()) outcome = LaunchSetup(config, archive_path, setup_path, &held);
  if (config.delete_extracted_files) {
    RemoveExtractedFiles(archive_path, setup_path, &held, &delete_attempts);
  }
  if (outcome.succeeded()) {
    RecordInstallerSuccess(config, delete_attempts);
  } else {
    RecordInstallerFailure(config, outcome);
  }
  return outcome;
}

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
    if (GetInstallerDirectory(module, installer_directory, &outcome)) {
      outcome = InstallFromDirectory(config, module, installer_directory);
    }
  }
  config.Clear();
  return outcome;
}

}  // namespace bootpack
