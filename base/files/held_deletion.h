// Deleting folder trees through handles only, for folders that someone
// less trusted may write: each folder is held open without delete sharing
// (so it stays where it is), each entry is reached by its name relative to
// its folder's handle, checked on its own handle, and deleted through that
// handle. No path is resolved again once its folder is held, so a folder
// swapped for a link after it was listed is never walked through, and no
// path length limits the depth.
//
//   OwnedHandle folder = OpenFolderToEmpty(path, /*deletable=*/false);
//   if (folder.IsValid()) DeleteHeldFolderEntries(folder.get(), L"*", true);

#ifndef BASE_FILES_HELD_DELETION_H_
#define BASE_FILES_HELD_DELETION_H_

#include <windows.h>

#include <string>

#include "base/files/fs_path.h"
#include "base/win/owned_handle.h"

namespace base {

// The system's ERROR_REPARSE_POINT_ENCOUNTERED, which the mingw-w64 headers
// lack: a link stood where a folder was to be opened.
inline constexpr DWORD kErrorReparsePointEncountered = 4395;

// Opens the folder at `path` to be emptied, and, with `deletable`, deleted
// through the handle: the folder itself, never what a link there points
// at, shared for reading and writing but not deleting. None when `path`
// names no folder, or a link (last error kErrorReparsePointEncountered),
// or cannot be opened (its error). A path of MAX_PATH units or more needs
// the extended form.
OwnedHandle OpenFolderToEmpty(const FsPath& path, bool deletable);

// Deletes the entries of the held `folder` (listable) whose names match
// `pattern`: files and links, and, when `recursive`, folders after emptying
// them of their entries matching `pattern`; without `recursive` folders
// stay. Read-only entries go too, their files keeping the attribute (a
// file may have other names, outside the tree too). A link is removed
// itself, never entered; where the system opens a link's target instead of
// the link (Wine's host links), the entry is left and the delete fails.
// Goes on after a failure and returns the first Windows error, 0 when none;
// an entry that is gone already counts as deleted.
DWORD DeleteHeldFolderEntries(HANDLE folder, const std::wstring& pattern, bool recursive);

// Empties the held `folder` and deletes it; its handle must allow listing,
// reading attributes and DELETE. The folder goes when its last handle
// closes. The first Windows error, 0 when none; a folder that could not be
// emptied is not marked.
DWORD DeleteHeldFolder(HANDLE folder);

}  // namespace base

#endif  // BASE_FILES_HELD_DELETION_H_
