// A file the installer stub writes.

#include "bootpack/scoped_output_file.h"

namespace bootpack {
namespace {

// Shared for deletion only: nobody may swap the contents while we write.
constexpr DWORD kAccess = DELETE | GENERIC_WRITE;
// Only deletion is shared, so any other open for reading or writing fails while this handle is
// open.
constexpr DWORD kShare = FILE_SHARE_DELETE;

}  // namespace

bool ScopedOutputFile::Create(const wchar_t* path, const HeldFolder* folder) {
  // The held file is closed first, so a failed Create leaves nothing held from before.
  Close();
  // A path too long for path_ fails before any file is touched.
  if (!BoundedStrCopy(path_, kMaxPathUnits, path)) {
    ::SetLastError(ERROR_BUFFER_OVERFLOW);
    return false;
  }
  if (folder != nullptr) {
    // Only the last component goes to the folder. Its call returns the error instead of setting
    // it, so the error is copied into the last error, matching what the CreateFileW branch leaves.
    const DWORD error = folder->CreateEntryFile(FileNameOf(path_), kAccess, kShare, &handle_);
    if (error != ERROR_SUCCESS) ::SetLastError(error);
  } else {
    *handle_.Receive() = ::CreateFileW(path_, kAccess, kShare, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // Either branch leaves handle_ null or INVALID_HANDLE_VALUE on failure. IsValid rejects both.
  if (!handle_.IsValid()) {
    path_[0] = L'\0';
    return false;
  }
  return true;
}

void ScopedOutputFile::Close() {
  handle_.Close();
  path_[0] = L'\0';
}

bool ScopedOutputFile::MarkDeleteOnClose() {
  return IsOpen() && internal::MarkDeleteOnClose(handle_.get()) == ERROR_SUCCESS;
}

HANDLE ScopedOutputFile::Duplicate() const {
  if (!IsOpen()) return INVALID_HANDLE_VALUE;
  const HANDLE process = ::GetCurrentProcess();
  HANDLE duplicate = nullptr;
  // With DUPLICATE_SAME_ACCESS the zero access argument is ignored. FALSE keeps the copy from
  // being inherited by child processes.
  if (!::DuplicateHandle(process, handle_.get(), process, &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return duplicate;
}

}  // namespace bootpack
