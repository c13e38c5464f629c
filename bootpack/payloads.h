// Unpacking the installer stub's payloads into the work folder and producing
// the setup program there.

#ifndef BOOTPACK_PAYLOADS_H_
#define BOOTPACK_PAYLOADS_H_

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "bootpack/exit_outcome.h"
#include "bootpack/held_folder.h"

namespace bootpack {

struct InstallerConfig;

// The resource types and names of the payloads. "B7" carries the packed
// archive (a name beginning with "browser") and may carry a setup patch (a
// name beginning with "setup"); "BL" carries the setup program as a cabinet.
inline constexpr wchar_t kArchiveResourceType[] = L"B7";
inline constexpr wchar_t kSetupResourceType[] = L"BL";
inline constexpr wchar_t kArchivePrefix[] = L"browser";
inline constexpr wchar_t kSetupPrefix[] = L"setup";
inline constexpr wchar_t kSetupFileName[] = L"setup.exe";

// What CollectPayloadResource works on during one enumeration.
struct PayloadSlots {
  const wchar_t* work_folder;
  // Holds the work folder; every payload is written through it.
  const HeldFolder* folder;
  wchar_t* archive_path;  // kMaxPathUnits units, empty until filled.
  wchar_t* setup_path;    // kMaxPathUnits units, empty until filled.
  DWORD saved_error;      // The write error that stopped the enumeration.
};

// Writes the payloads of `module` into `work_folder` (which ends in a
// backslash and is held by `held`) and produces `work_folder`\setup.exe, by
// expanding the "BL" cabinet or by letting the installed setup program
// apply a patch. What the stub writes and reads itself goes through the
// hold, never by the path, which a link above may lead elsewhere. Fills `archive_path` and `setup_path` (kMaxPathUnits units
// each, empty at the start) with what stays for the setup run; raises
// `delete_attempts` for each file it removes.
ExitOutcome ExtractPayloads(const InstallerConfig& config, HMODULE module,
                            const wchar_t* work_folder, const HeldFolder& held,
                            wchar_t* archive_path, wchar_t* setup_path, uint32_t* delete_attempts);

// The EnumResourceNamesW callback: writes one named resource to the work
// folder and records it in the free slot its name calls for. FALSE (which
// stops the enumeration) for an integer id, an empty resource, a name that
// fits no free slot or is no plain file name (it would lead out of the work
// folder), or a write failure.
BOOL CALLBACK CollectPayloadResource(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR context);

// Finds the installed setup program from the "UninstallString" of the app's
// client-state key; the value must contain `previous_version` and loses the
// quotation marks that enclose it whole.
ExitOutcome FindPreviousSetupExe(bool system_level, const wchar_t* app_guid,
                                 const wchar_t* previous_version, wchar_t* path, size_t capacity);

}  // namespace bootpack

#endif  // BOOTPACK_PAYLOADS_H_
