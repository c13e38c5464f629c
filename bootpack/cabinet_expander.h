// Expansion of a Microsoft cabinet into one file with the system's cabinet
// library (cabinet.dll, its FDI functions), loaded at run time.

#ifndef BOOTPACK_CABINET_EXPANDER_H_
#define BOOTPACK_CABINET_EXPANDER_H_

#include <windows.h>

#include "bootpack/held_folder.h"
#include "bootpack/scoped_output_file.h"

namespace bootpack {

// Writes every file of the cabinet at `cabinet_path` to `destination_path`,
// each replacing the one before, and stamps it with the entry's time and
// attributes. True only when the whole cabinet was read without error and at
// least one file was written; otherwise no destination remains. With
// `held`, both paths' last components name entries of that held folder:
// the cabinet is read by the folder's final name and the destination is
// written through the folder's handle, so that no link above the folder
// leads either elsewhere.
bool ExpandCabinetFile(const wchar_t* cabinet_path, const wchar_t* destination_path,
                       const HeldFolder* held = nullptr);

namespace internal {

// The cabinet library once loaded; null before. It stays loaded for the
// life of the process.
HMODULE LoadedCabinetLibrary();

// The time and attributes an expanded entry gets: its DOS date and time,
// taken as local time, as the creation time (0, unchanged, when they do not
// convert) and its read-only, hidden, system and archive attributes.
FILE_BASIC_INFO EntryBasicInfo(USHORT date, USHORT time, USHORT attributes);

// Removes what a failed expansion left at `path`: through `destination`'s
// handle when it is open (marked for deletion at close), else by path, or
// with `folder` as the entry of that held folder the path's last component
// names; attributes are cleared first, since a read-only file refuses
// deletion.
void DiscardDestination(ScopedOutputFile* destination, const wchar_t* path,
                        const HeldFolder* folder);

// Unloads the cabinet library, so that the next expansion loads it again.
void UnloadCabinetLibraryForTesting();

}  // namespace internal
}  // namespace bootpack

#endif  // BOOTPACK_CABINET_EXPANDER_H_
