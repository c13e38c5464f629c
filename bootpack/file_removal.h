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
// With `folder`, the path's last component names an entry of that folder,
// which is reached through the folder's handle and never by the path: a
// folder moved or replaced by a link since it was made is not followed.
// Without it, the path is opened as it now resolves. True when the path is
// gone; `attempts` tells how many attempts it took.
bool RemoveFileWithRetries(const wchar_t* path, const HeldFolder* folder, uint32_t* attempts);

// Removes `path` as RemoveFileWithRetries does and raises `delete_attempts`
// to the attempts it took when that is higher.
void RemoveAndCountAttempts(const wchar_t* path, const HeldFolder* folder,
                            uint32_t* delete_attempts);

// Removes the held folder itself through its hold, with the retries of
// RemoveFileWithRetries, and lets it go; its path is never opened again.
// True when it is marked for deletion (it goes when the last handle to it
// closes).
bool RemoveHeldFolderWithRetries(HeldFolder* folder, uint32_t* attempts);

// Removes the archive and the setup program (each when its path is not
// empty) as entries of the held work folder, then the folder itself through
// its hold, raising `delete_attempts` to the highest attempt count any of
// them took.
void RemoveExtractedFiles(const wchar_t* archive_path, const wchar_t* setup_path, HeldFolder* held,
                          uint32_t* delete_attempts);

namespace internal {

// True when `file`, opened from the absolute `path`, is the entry that
// `path` names in its folder: no link, and the system's own name of it is
// the folder's own name followed by the entry's name. The folder's own name
// is `folder_name` when given (with its trailing backslash), else that of
// the folder `path` names now.
bool OpenedItself(HANDLE file, const wchar_t* path, const wchar_t* folder_name);

}  // namespace internal
}  // namespace bootpack

#endif  // BOOTPACK_FILE_REMOVAL_H_
