// A file the installer stub writes, with a handle that lets nobody else read
// or write it until the stub closes it.

#ifndef BOOTPACK_SCOPED_OUTPUT_FILE_H_
#define BOOTPACK_SCOPED_OUTPUT_FILE_H_

#include <windows.h>

#include "bootpack/bounded_text.h"
#include "bootpack/held_folder.h"
#include "bootpack/scoped_handle.h"

namespace bootpack {

// Owns one file opened for writing and deleting, and its path.
class ScopedOutputFile {
 public:
  ScopedOutputFile() = default;
  ScopedOutputFile(const ScopedOutputFile&) = delete;
  ScopedOutputFile& operator=(const ScopedOutputFile&) = delete;
  ~ScopedOutputFile() { Close(); }

  // Creates or truncates `path`, closing the file held before. With
  // `folder`, the path's last component names an entry of that held folder,
  // which is created through the folder's handle and never by the path.
  // On failure the path is empty and the last error says why.
  bool Create(const wchar_t* path, const HeldFolder* folder = nullptr);
  // Closes the file, if any, and empties the path.
  void Close();
  bool IsOpen() const { return handle_.IsValid(); }
  // Asks for the file to be deleted when its last handle closes.
  bool MarkDeleteOnClose();
  // A second handle to the file with the same access, owned by the caller;
  // INVALID_HANDLE_VALUE without a file or on failure.
  HANDLE Duplicate() const;

  HANDLE handle() const { return handle_.get(); }
  const wchar_t* path() const { return path_; }

 private:
  wchar_t path_[kMaxPathUnits] = {};
  ScopedHandle handle_;
};

}  // namespace bootpack

#endif  // BOOTPACK_SCOPED_OUTPUT_FILE_H_
