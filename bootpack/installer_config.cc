// The installer stub's run configuration.

#include "bootpack/installer_config.h"

#include <shellapi.h>

#include "bootpack/registry.h"

namespace bootpack {
namespace {

// The version text of RCDATA resource 1: a non-empty, even-sized block of
// UTF-16 units whose last unit is the terminator.
const wchar_t* FindPreviousVersion(HMODULE module) {
  const HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_RCDATA);
  if (resource == nullptr) return nullptr;
  const HGLOBAL loaded = ::LoadResource(module, resource);
  if (loaded == nullptr) return nullptr;
  const DWORD size = ::SizeofResource(module, resource);
  const auto* text = static_cast<const wchar_t*>(::LockResource(loaded));
  // The size checks come first: the index on the next line needs at least one whole unit.
  if (text == nullptr || size == 0 || size % sizeof(wchar_t) != 0) return nullptr;
  // A 10-byte block is 5 units, so its terminator must sit at index 4.
  if (text[size / sizeof(wchar_t) - 1] != L'\0') return nullptr;
  return text;
}

// Only a value of exactly "0" keeps the unpacked files.
bool ShouldDeleteExtractedFiles() {
  wchar_t value[2] = {};
  // Any read failure, such as a missing value, means the files are deleted.
  if (!ReadRegistryStringAt(HKEY_CURRENT_USER, kUninstallKey, kCleanupValueName, value, 2)) {
    return true;
  }
  // An empty value leaves value[0] zero, which is not '0', so it deletes too.
  return value[0] != L'0';
}

// True when the environment variable holds exactly "1".
bool EnvironmentAsksForMachineInstall() {
  wchar_t value[2] = {};
  // When the value fits, the call returns its length without the terminator. A longer value
  // returns the size it would need, and an unset one returns 0. So 1 means exactly one unit.
  return ::GetEnvironmentVariableW(kIsMachineVariable, value, 2) == 1 && value[0] == L'1';
}

}  // namespace

bool InstallerConfig::Load(HMODULE module) {
  // Frees any earlier split and restores defaults, so nothing from a previous Load survives.
  Clear();
  previous_version = FindPreviousVersion(module);
  delete_extracted_files = ShouldDeleteExtractedFiles();
  return ParseCommandLine(::GetCommandLineW());
}

bool InstallerConfig::ParseCommandLine(const wchar_t* text) {
  // Only the split is dropped here. Flags set by an earlier parse stay set.
  if (argv != nullptr) {
    ::LocalFree(argv);
    argv = nullptr;
    argument_count = 0;
  }
  command_line = text;
  argv = ::CommandLineToArgvW(text, &argument_count);
  if (argv == nullptr) {
    argument_count = 0;
    return false;
  }
  // argv[0] is the program name. lstrcmpiW matches a whole argument, ignoring case.
  for (int i = 1; i < argument_count; ++i) {
    if (::lstrcmpiW(argv[i], L"--system-level") == 0) {
      system_level = true;
    } else if (::lstrcmpiW(argv[i], L"--orvane-beta") == 0) {
      app_guid = kBetaAppGuid;
    } else if (::lstrcmpiW(argv[i], L"--cleanup") == 0 ||
               ::lstrcmpiW(argv[i], L"--solvane-frame") == 0) {
      has_invalid_switch = true;
    }
  }
  // The environment is asked only when no switch set the level, so the switch wins.
  if (!system_level) system_level = EnvironmentAsksForMachineInstall();
  return true;
}

void InstallerConfig::Clear() {
  // argv is nulled after freeing, so calling Clear again, as the destructor does, frees nothing
  // twice.
  if (argv != nullptr) ::LocalFree(argv);
  argv = nullptr;
  app_guid = kStableAppGuid;
  command_line = nullptr;
  argument_count = 0;
  system_level = false;
  has_invalid_switch = false;
  delete_extracted_files = true;
  previous_version = nullptr;
}

}  // namespace bootpack
