// A file the installer stub writes.

#include "bootpack/scoped_output_file.h"

namespace bootpack {

bool ScopedOutputFile::Create(const wchar_t* path) {
  Close();
  if (!BoundedStrCopy(path_, kMaxPathUnits, path)) {
    ::SetLastError(ERROR_BUFFER_OVERFLOW);
    return false;
  }
  // Shared for deletion only: nobody may swap the contents while we write.
  handle_ = ::CreateFileW(path_, DELETE | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) {
    path_[0] = L'\0';
    return false;
  }
  return true;
}

void ScopedOutputFile::Close() {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  path_[0] = L'\0';
}

bool ScopedOutputFile::MarkDeleteOnClose() {
  if (handle_ == INVALID_HANDLE_VALUE) return false;
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle_, FileDispositionInfo, &disposition,
                                      sizeof(disposition)) != FALSE;
}

HANDLE ScopedOutputFile::Duplicate() const {
  if (handle_ == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  const HANDLE process = ::GetCurrentProcess();
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(process, handle_, process, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return duplicate;
}

}  // namespace bootpack
