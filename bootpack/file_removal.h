// Removal of what the installer stub unpacked, retried while other
// processes (scanners, the setup program's children) still hold it.

#ifndef BOOTPACK_FILE_REMOVAL_H_
#define BOOTPACK_FILE_REMOVAL_H_

#include <stdint.h>
#include <windows.h>

#include "bootpack/held_folder.h"

namespace bootpack {

// Removes a file or an empty folder. Clears a read-only attribute on the
// way; retries a sharing violation, a non-empty folder, a denied access or
// a path that outlives its deletion mark up to 100 attempts, 100 ms apart.
// A link, or a path the system opens as something a link points to, is left
// alone: no platform leads removal outside the folder that holds the path.
// With `folder`, the path must name an entry of that folder as it was held:
// a folder replaced by a link since, or reached through one, is not
// followed. Without it, the path's folder is taken where it now is.
// True when the path is gone; `attempts` tells how many attempts it took.
bool RemoveFileWithRetries(const wchar_t* path, const HeldFolder* folder, uint32_t* attempts);

// Removes `path` as RemoveFileWithRetries does and raises `delete_attempts`
// to the attempts it took when that is higher.
void RemoveAndCountAttempts(const wchar_t* path, const HeldFolder* folder,
                            uint32_t* delete_attempts);

// Removes the archive and the setup program (each when its path is not
// empty) as entries of the held work folder, then lets the folder go and
// removes it, raising `delete_attempts` to the highest attempt count any of
// them took.
void RemoveExtractedFiles(const wchar_t* archive_path, const wchar_t* setup_path,
                          const wchar_t* work_folder, HeldFolder* held, uint32_t* delete_attempts);

namespace internal {

// True when `file`, opened from the absolute `path`, is the entry that
// `path` names in its folder: no link, and the system's own name of it is
// the folder's own name followed by the entry's name. The folder's own name
// is `folder_name` when given (with its trailing backslash), else that of
// the folder `path` names now.
bool OpenedItself(HANDLE file, const wchar_t* path, const wchar_t* folder_name);

// `attributes` without the read-only one; FILE_ATTRIBUTE_NORMAL when no
// other is left, since zero would leave the attributes unchanged.
DWORD AttributesWithoutReadOnly(DWORD attributes);

}  // namespace internal
}  // namespace bootpack

#endif  // BOOTPACK_FILE_REMOVAL_H_
