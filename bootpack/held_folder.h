// A folder the installer stub made and holds open until its cleanup, so that
// what it removes is checked against the folder as it was made.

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
// one rename, replace or remove it. Keeps the system's own name of the
// folder as it was when first held.
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Opens the folder at `path` itself, a link not followed, and takes its
  // name. False, holding nothing, when `path` is a link or no folder, or
  // cannot be opened or named.
  bool Hold(const wchar_t* path);

  // Lets the folder go; the name as held stays.
  void Release() { handle_.Close(); }

  bool IsHeld() const { return handle_.IsValid(); }

  // The system's own name (links resolved, device form) of the folder as
  // held, with a trailing backslash; empty until held.
  const wchar_t* name_as_held() const { return name_as_held_; }

 private:
  ScopedHandle handle_;
  wchar_t name_as_held_[kFinalPathUnits] = {};
};

}  // namespace bootpack

#endif  // BOOTPACK_HELD_FOLDER_H_
