// A folder the installer stub made and holds open until its cleanup, so that
// what it writes and removes is the folder as it was made.

#ifndef BOOTPACK_HELD_FOLDER_H_
#define BOOTPACK_HELD_FOLDER_H_

#include <windows.h>

#include "bootpack/bounded_text.h"
#include "bootpack/scoped_handle.h"

namespace bootpack {

// Room for the system's own name of a path of up to 260 units: its device
// prefix is longer than a drive letter.
inline constexpr size_t kFinalPathUnits = kMaxCommandUnits;

// Holds a folder open without delete sharing: while held, Windows lets no
// one rename, replace or remove it. Keeps the path it was made at and the
// system's own name of the folder as made.
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Makes a new folder at the absolute `path`, with `descriptor` (default
  // security when null), and opens it in the same step: whatever stands at
  // `path` already, folder, file or link, makes it fail, and no other
  // folder can take the new one's place before it is held. False, with the
  // last error set and holding nothing, otherwise.
  bool Create(const wchar_t* path, PSECURITY_DESCRIPTOR descriptor);

  // Opens the entry `name` (a plain name) of the held folder, relative to
  // the held handle and sharing everything, with `access`; a link is opened
  // itself where the platform allows it. ERROR_SUCCESS or the Windows error.
  DWORD OpenEntry(const wchar_t* name, DWORD access, ScopedHandle* entry) const;

  // Creates the file `name` (a plain name) in the held folder, relative to
  // the held handle, or replaces the one there, as CREATE_ALWAYS does, with
  // `access` and `share`: it is written where the folder is, whatever its
  // path now leads to. ERROR_SUCCESS or the Windows error.
  DWORD CreateEntryFile(const wchar_t* name, DWORD access, DWORD share, ScopedHandle* file) const;

  // The system's own name of the entry `name` (a plain name) of the held
  // folder as it is now (links resolved), in the plain form that programs
  // are started by and take on their command lines, into `path`
  // (`capacity` units). While the folder is held,
  // Windows lets no folder above it be renamed, so no link planted above
  // can lead this name elsewhere. False, with the last error set, when
  // there is none, it does not fit, or the plain form would name another
  // entry (a part of the path ends in a dot or a space, which it drops).
  bool EntryFinalPath(const wchar_t* name, wchar_t* path, size_t capacity) const;

  // Marks the held folder for deletion when the hold ends: ERROR_SUCCESS,
  // or the Windows error (ERROR_DIR_NOT_EMPTY while it holds anything).
  DWORD MarkForDeletion() const;

  // Clears the held folder's read-only attribute; true when it was set and
  // is cleared.
  bool ClearReadOnly() const;

  // Lets the folder go; its names stay.
  void Release() { handle_.Close(); }

  bool IsHeld() const { return handle_.IsValid(); }

  // The path the folder was made at, without a trailing backslash; empty
  // until made.
  const wchar_t* path() const { return path_; }

  // The system's own name (links resolved, device form) of the folder as
  // made, with a trailing backslash; empty until made.
  const wchar_t* name_as_held() const { return name_as_held_; }

 private:
  // Opens or creates `name` relative to the held handle.
  DWORD OpenRelative(const wchar_t* name, DWORD access, DWORD share, ULONG disposition,
                     ULONG options, ScopedHandle* entry) const;

  ScopedHandle handle_;
  wchar_t path_[kMaxPathUnits] = {};
  wchar_t name_as_held_[kFinalPathUnits] = {};
};

namespace internal {

// Turns `path`, the system's own name of an entry, into the plain form that
// programs are started by and take on their command lines, in place:
// \\?\C:\... becomes C:\..., \\?\UNC\server\share\... becomes
// \\server\share\..., and any other form stays as it is. False, with
// `path` emptied, when that form would name another entry: a part of it
// ends in a dot or a space, which the plain form drops.
bool ToPlainForm(wchar_t* path);

// Marks what `file` opened for deletion at close: ERROR_SUCCESS or the
// Windows error.
DWORD MarkDeleteOnClose(HANDLE file);

// Clears the read-only attribute of what `file` opened; true when it was
// set and is cleared.
bool ClearReadOnlyOf(HANDLE file);

// `attributes` without the read-only one; FILE_ATTRIBUTE_NORMAL when no
// other is left, since zero would leave the attributes unchanged.
DWORD AttributesWithoutReadOnly(DWORD attributes);

}  // namespace internal
}  // namespace bootpack

#endif  // BOOTPACK_HELD_FOLDER_H_
