// The installer stub's run configuration: command line, one environment
// variable, the previous-version resource and the cleanup setting.

#ifndef BOOTPACK_INSTALLER_CONFIG_H_
#define BOOTPACK_INSTALLER_CONFIG_H_

#include <windows.h>

namespace bootpack {

// The updater's application ids of the two channels the stub installs.
inline constexpr wchar_t kStableAppGuid[] = L"{7E5A19BB-47DD-46FF-A04D-7011A06486E1}";
inline constexpr wchar_t kBetaAppGuid[] = L"{BE20D92B-3A9F-4447-9F6F-A418C28B2B49}";

// Where the browser's uninstall entry keeps the setting that keeps the
// unpacked files for inspection.
inline constexpr wchar_t kUninstallKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvaneBrowser";
inline constexpr wchar_t kCleanupValueName[] = L"BrowserInstallerCleanup";

// Set to exactly "1" by the updater for a per-machine install.
inline constexpr wchar_t kIsMachineVariable[] = L"OrvaneUpdateIsMachine";

// The configuration of one run. Lives for the run; every step reads it.
struct InstallerConfig {
  InstallerConfig() = default;
  InstallerConfig(const InstallerConfig&) = delete;
  InstallerConfig& operator=(const InstallerConfig&) = delete;
  ~InstallerConfig() { Clear(); }

  // Fills the configuration from `module`'s resource, the registry, the
  // environment and the process command line. False only when the command
  // line cannot be split; the last error then says why.
  bool Load(HMODULE module);

  // Splits `text` into arguments and scans them for the stub's switches.
  // `text` must outlive the configuration.
  bool ParseCommandLine(const wchar_t* text);

  // Frees the arguments and returns to the default state.
  void Clear();

  // HKEY_LOCAL_MACHINE for a per-machine install, else HKEY_CURRENT_USER.
  HKEY RegistryRoot() const { return system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

  // From CommandLineToArgvW; released with LocalFree.
  wchar_t** argv = nullptr;
  const wchar_t* app_guid = kStableAppGuid;
  // The raw command line; not owned.
  const wchar_t* command_line = nullptr;
  int argument_count = 0;
  bool system_level = false;
  // "--cleanup" or "--solvane-frame" was given.
  bool has_invalid_switch = false;
  bool delete_extracted_files = true;
  // The terminated version text of RCDATA resource 1, inside the mapped
  // resource; null when absent or malformed.
  const wchar_t* previous_version = nullptr;
};

}  // namespace bootpack

#endif  // BOOTPACK_INSTALLER_CONFIG_H_
