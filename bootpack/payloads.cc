// Unpacking the installer stub's payloads.

#include "bootpack/payloads.h"

#include "bootpack/bounded_text.h"
#include "bootpack/cabinet_expander.h"
#include "bootpack/client_state.h"
#include "bootpack/embedded_resource.h"
#include "bootpack/file_removal.h"
#include "bootpack/installer_config.h"
#include "bootpack/process_launch.h"

namespace bootpack {
namespace {

// Enumerates the resources of `type` into `slots`. On failure `error` is
// the Windows error, or for a stop by the callback the write error it saw
// (0 when it stopped for another reason).
bool CollectPayloads(HMODULE module, const wchar_t* type, PayloadSlots* slots, DWORD* error) {
  // Cleared on each call because ExtractPayloads reuses the same slots for both resource types, so
  // a stop in the second pass must not report the first pass's write error.
  slots->saved_error = 0;
  *error = 0;
  if (::EnumResourceNamesW(module, type, CollectPayloadResource,
                           reinterpret_cast<LONG_PTR>(slots))) {
    return true;
  }
  *error = ::GetLastError();
  // A FALSE from the callback makes the enumeration fail with ERROR_RESOURCE_ENUM_USER_STOP; that
  // is swapped for the recorded cause, which stays 0 for an integer ID, an empty or missing
  // resource, an unknown prefix or an already filled slot.
  if (*error == ERROR_RESOURCE_ENUM_USER_STOP) *error = slots->saved_error;
  return false;
}

// Lets the installed setup program turn the patch at `patch_path` into
// `setup_target`, both entries of `held`, which it is told of by the held
// folder's own name.
ExitOutcome ApplySetupPatch(const InstallerConfig& config, const HeldFolder& held,
                            const wchar_t* patch_path, const wchar_t* setup_target) {
  wchar_t held_patch[kFinalPathUnits];
  wchar_t held_target[kFinalPathUnits];
  // Both paths are rebuilt from the held folder's final path, so the command line names the folder
  // actually held rather than a route through a link that could be repointed.
  if (!held.EntryFinalPath(FileNameOf(patch_path), held_patch, kFinalPathUnits) ||
      !held.EntryFinalPath(FileNameOf(setup_target), held_target, kFinalPathUnits)) {
    return {kPatchSetupLaunchFailed, ::GetLastError()};
  }
  patch_path = held_patch;
  setup_target = held_target;
  wchar_t previous_setup[kMaxPathUnits];
  const ExitOutcome found = FindPreviousSetupExe(
      config.system_level, config.app_guid, config.previous_version, previous_setup, kMaxPathUnits);
  if (!found.succeeded()) return found;
  // Zero-filled so the first append starts from an empty string.
  wchar_t command[kMaxCommandUnits] = {};
  if (!AppendQuoted(command, kMaxCommandUnits, previous_setup) ||
      !BoundedStrAppend(command, kMaxCommandUnits, L" --update-setup-exe=") ||
      !AppendQuoted(command, kMaxCommandUnits, patch_path) ||
      !BoundedStrAppend(command, kMaxCommandUnits, L" --new-setup-exe=") ||
      !AppendQuoted(command, kMaxCommandUnits, setup_target)) {
    return {kCommandTooLong, 0};
  }
  // The stub's arguments after its own path go last; the launch goes on whether or not they fit.
  AppendOwnArguments(config.command_line, command, kMaxCommandUnits);
  return LaunchAndAwaitProcess(previous_setup, command, kPatchSetupNotFound,
                               kPatchSetupPathNotFound, kPatchSetupLaunchFailed);
}

// True when `name` joined to a folder names an entry of that folder: no
// separator, not "." or "..".
bool IsPlainFileName(const wchar_t* name) {
  for (const wchar_t* c = name; *c != L'\0'; ++c) {
    if (*c == L'\\' || *c == L'/') return false;
  }
  // Rejects exactly "." and ".."; a name such as "..x" passes.
  return !(name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0')));
}

}  // namespace

BOOL CALLBACK CollectPayloadResource(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR context) {
  auto* slots = reinterpret_cast<PayloadSlots*>(context);
  // Any stop here leaves saved_error at 0, so the caller reports a missing resource with extra
  // code 0.
  if (IS_INTRESOURCE(name) || slots == nullptr) return FALSE;
  if (!IsPlainFileName(name)) {
    slots->saved_error = ERROR_INVALID_NAME;
    return FALSE;
  }
  const EmbeddedResource resource(name, type, module);
  // An empty resource ends the whole enumeration, not just this entry.
  if (!resource.IsFound() || resource.ByteSize() == 0) return FALSE;
  wchar_t path[kMaxPathUnits];
  if (!BoundedStrCopy(path, kMaxPathUnits, slots->work_folder) ||
      !BoundedStrAppend(path, kMaxPathUnits, name)) {
    return FALSE;
  }
  wchar_t* slot = nullptr;
  // Prefixes match case-insensitively, and only the first resource per prefix fills its slot; a
  // second one with the same prefix stops the enumeration.
  if (StartsWithNoCase(name, kArchivePrefix) && slots->archive_path[0] == L'\0') {
    slot = slots->archive_path;
  } else if (StartsWithNoCase(name, kSetupPrefix) && slots->setup_path[0] == L'\0') {
    slot = slots->setup_path;
  } else {
    return FALSE;
  }
  // Written through the held folder, so a swapped path cannot redirect the file.
  if (!resource.SaveToFile(path, slots->folder)) {
    slots->saved_error = ::GetLastError();
    return FALSE;
  }
  // The slot is filled only after the save succeeded, which ExtractPayloads reads as the resource
  // being present.
  BoundedStrCopy(slot, kMaxPathUnits, path);
  return TRUE;
}

ExitOutcome FindPreviousSetupExe(bool system_level, const wchar_t* app_guid,
                                 const wchar_t* previous_version, wchar_t* path, size_t capacity) {
  RegistryKeyHandle key;
  LONG result = OpenAppClientStateKey(system_level ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                                      app_guid, KEY_QUERY_VALUE, &key);
  if (result == ERROR_SUCCESS) result = key.ReadString(L"UninstallString", path, capacity);
  if (result != ERROR_SUCCESS) return {kUninstallStringUnreadable, static_cast<uint32_t>(result)};
  if (FindNoCase(path, previous_version) == nullptr) return {kPreviousSetupMismatch, 0};
  const size_t length = BoundedStrLen(path, capacity);
  // Strips one enclosing pair of quotes by shifting left: for length 16, characters 1..14 move to
  // 0..13 and index 14 ends the string. A quoted path followed by arguments does not end in a
  // quote and is kept whole.
  if (length >= 2 && path[0] == L'"' && path[length - 1] == L'"') {
    for (size_t i = 0; i + 2 < length; ++i) path[i] = path[i + 1];
    path[length - 2] = L'\0';
  }
  return {0, 0};
}

ExitOutcome ExtractPayloads(const InstallerConfig& config, HMODULE module,
                            const wchar_t* work_folder, const HeldFolder& held,
                            wchar_t* archive_path, wchar_t* setup_path, uint32_t* delete_attempts) {
  wchar_t setup_target[kMaxPathUnits];
  // Built before anything is written, so a path too long ends the run with no files made.
  if (!BoundedStrCopy(setup_target, kMaxPathUnits, work_folder) ||
      !BoundedStrAppend(setup_target, kMaxPathUnits, kSetupFileName)) {
    return {kPathTooLong, 0};
  }
  PayloadSlots slots = {work_folder, &held, archive_path, setup_path, 0};
  DWORD error = 0;
  if (!CollectPayloads(module, kArchiveResourceType, &slots, &error) || archive_path[0] == L'\0') {
    return {kArchiveResourceMissing, error};
  }

  if (setup_path[0] != L'\0') {
    // The patch was found beside the archive: the installed setup program
    // writes the new one.
    const ExitOutcome outcome = ApplySetupPatch(config, held, setup_path, setup_target);
    // The patch file is removed whatever the outcome, with its delete attempts counted.
    RemoveAndCountAttempts(setup_path, &held, delete_attempts);
    if (outcome.succeeded()) {
      BoundedStrCopy(setup_path, kMaxPathUnits, setup_target);
    } else {
      // Cleared so the caller never treats the removed patch's path as the setup program.
      setup_path[0] = L'\0';
    }
    return outcome;
  }

  if (!CollectPayloads(module, kSetupResourceType, &slots, &error) || setup_path[0] == L'\0') {
    return {kSetupResourceMissing, error};
  }
  const bool expanded = ExpandCabinetFile(setup_path, setup_target, &held);
  // The cabinet is removed whether or not it expanded; afterwards setup_path names the expanded
  // program.
  RemoveAndCountAttempts(setup_path, &held, delete_attempts);
  if (!expanded) {
    setup_path[0] = L'\0';
    return {kSetupExpandFailed, 0};
  }
  BoundedStrCopy(setup_path, kMaxPathUnits, setup_target);
  return {0, 0};
}

}  // namespace bootpack
