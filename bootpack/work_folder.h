// The installer stub's work folder: a fresh, randomly named folder beside
// the stub whose access is limited to administrators, the system, its
// creator and the installing user.

#ifndef BOOTPACK_WORK_FOLDER_H_
#define BOOTPACK_WORK_FOLDER_H_

#include <windows.h>

#include "bootpack/exit_outcome.h"
#include "bootpack/held_folder.h"

namespace bootpack {

// A point inside MakeWorkDirectory where a test acts as another process
// would; the stub passes none.
struct WorkFolderHooks {
  // Called with the folder's path (no trailing backslash) once the new
  // folder exists under its name and before anything is written in it.
  void (*on_named)(const wchar_t* path, void* context);
  void* context;
};

// Creates "CR_" + five random upper-case hexadecimal digits + ".tmp" inside
// `installer_directory` (which ends in a backslash) and writes its path, with
// a trailing backslash, to `work_folder` (kMaxPathUnits units). The folder
// is made and opened in one step into `held`, which holds it until the
// cleanup removes it. The outcome is kPathTooLong,
// kWorkDirSecurityFailed or kWorkDirCreateFailed on failure. `hooks`, when
// not null, is called as it says.
bool MakeWorkDirectory(const wchar_t* installer_directory, wchar_t* work_folder, HeldFolder* held,
                       ExitOutcome* outcome, const WorkFolderHooks* hooks = nullptr);

// Builds the work folder's security descriptor unless the volume of `path`
// says it keeps no access lists; `descriptor` stays null then (and the folder
// gets default security). A volume that cannot be asked gets the descriptor. The caller frees the
// descriptor with LocalFree. False, with the last error set, when the token's owner or the
// descriptor cannot be made.
bool BuildWorkDirSecurityDescriptor(const wchar_t* path, PSECURITY_DESCRIPTOR* descriptor);

}  // namespace bootpack

#endif  // BOOTPACK_WORK_FOLDER_H_
