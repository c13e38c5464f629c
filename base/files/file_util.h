// File-system routines of the host programs: deleting (by wildcard,
// recursively, at the next restart), creating folders with their parents,
// the temporary, home and current folders, and unique temporary folders.
//
// Routines report failure through their result and the thread's last
// Windows error. Every routine that touches the disk runs inside a
// ScopedBlockingCall.
//
// <windows.h> is included first so that its DeleteFile, CreateDirectory and
// ReplaceFile macros rename these declarations the same way in every file.

#ifndef BASE_FILES_FILE_UTIL_H_
#define BASE_FILES_FILE_UTIL_H_

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/files/file.h"
#include "base/files/fs_path.h"

namespace base {

// Deletes the file or empty folder at `path`; a last component with "*" or
// "?" deletes the matching files of its folder. A missing path and an empty
// path count as deleted; a path of 260 units or more fails with
// ERROR_BAD_PATHNAME unless it is in the extended form ("\\?\C:\..."),
// whose entries keep that form. Read-only entries are deleted too.
bool DeleteFile(const FsPath& path);
// The same, emptying folders (and, for a wildcard, matching subfolders)
// first. Links are removed, never emptied: what they point at stays. Below
// `path`, entries are reached and deleted only through their folders'
// handles (held_deletion.h), so a folder made a link meanwhile is not
// walked through either.
bool DeletePathRecursively(const FsPath& path);

// Deletes the entries of `folder` matching `pattern`; folders only when
// `recursive`, after emptying them of entries matching `pattern`. Goes on
// after a failure and returns the first Windows error (0 when none). A
// `folder` that cannot be opened, or is a link, yields nothing.
DWORD DeleteMatchingFiles(const FsPath& folder, const std::wstring& pattern, bool recursive);

// Whether anything exists at `path`.
bool PathExists(const FsPath& path);
// Whether a folder exists at `path`.
bool DirectoryExists(const FsPath& path);

// `path` made absolute by the C runtime; empty on failure.
FsPath MakeAbsoluteFilePath(const FsPath& path);

// Creates the folder `path` with any missing parents; true when it exists
// as a folder afterwards. On failure `error` (when given) says why: a file
// in the way gives FILE_ERROR_NOT_A_DIRECTORY, a missing root
// FILE_ERROR_NOT_FOUND.
bool CreateDirectoryAndGetError(const FsPath& path, File::Error* error);
bool CreateDirectory(const FsPath& path);

// The temporary folder without trailing separators.
bool GetTempDir(FsPath* path);
// The user's profile folder; else the temporary folder; else "C:\".
FsPath GetHomeDir();
// The current folder without trailing separators.
bool GetCurrentDirectoryPath(FsPath* path);

// Makes `to` the file that `from` is, in one step when the system can
// (keeping `to`'s attributes), else by moving `from` onto a missing `to`.
// On failure `error` (when given) and the thread's last error say why the
// replace failed, or why the move failed when the replace found nothing to
// replace.
bool ReplaceFile(const FsPath& from, const FsPath& to, File::Error* error);

// Asks the system to delete `path` at the next restart; paths of 260 units
// or more fail.
bool DeleteFileAfterReboot(const FsPath& path);

// Creates a new folder in `base` named `prefix`, the process id, "_" and a
// random number; up to 50 tries.
bool CreateTemporaryDirInDir(const FsPath& base, const std::wstring& prefix, FsPath* path);

// A new file in `dir` named by a random UUID and ".tmp", open for reading
// and writing, shared with nobody and deletable through its handle; up to
// 100 names are tried. `*temp_file` is its path (in long form when the
// system gives one). An invalid File when none could be made.
File CreateAndOpenTemporaryFileInDir(const FsPath& dir, FsPath* temp_file);

// A uniformly distributed random number in [min, max] from the process's
// random source; `min` must not exceed `max`.
int32_t RandInt(int32_t min, int32_t max);

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_H_
