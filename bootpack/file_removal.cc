// Removal of what the installer stub unpacked.

#include "bootpack/file_removal.h"

#include <windows.h>

#include "bootpack/scoped_handle.h"

namespace bootpack {
namespace {

constexpr uint32_t kMaxAttempts = 100;
constexpr DWORD kRetryPauseMs = 100;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Folders open too, and a link is opened itself rather than its target.
constexpr DWORD kOpenFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// Marks `path` for deletion at close; the Windows error when that fails.
DWORD MarkForDeletion(const wchar_t* path) {
  ScopedHandle file(
      ::CreateFileW(path, DELETE, kShareAll, nullptr, OPEN_EXISTING, kOpenFlags, nullptr));
  if (!file.IsValid()) return ::GetLastError();
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                    sizeof(disposition))) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

// True when `path` was read-only and no longer is.
bool ClearReadOnly(const wchar_t* path) {
  ScopedHandle file(::CreateFileW(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                                  nullptr, OPEN_EXISTING, kOpenFlags, nullptr));
  if (!file.IsValid()) return false;
  FILE_BASIC_INFO info = {};
  if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &info, sizeof(info)) ||
      (info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  info.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
  // Zero would mean "leave unchanged", keeping the attribute we clear.
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(file.get(), FileBasicInfo, &info, sizeof(info)) != FALSE;
}

}  // namespace

bool RemoveFileWithRetries(const wchar_t* path, uint32_t* attempts) {
  *attempts = 1;
  for (;;) {
    // A successful mark removes the path at close; the next open says so.
    const DWORD error = MarkForDeletion(path);
    if (error == ERROR_SUCCESS) continue;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    if (error == ERROR_ACCESS_DENIED && ClearReadOnly(path)) continue;
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
        error != ERROR_DIR_NOT_EMPTY) {
      return false;
    }
    if (*attempts >= kMaxAttempts) return false;
    ++*attempts;
    ::Sleep(kRetryPauseMs);
  }
}

void RemoveAndCountAttempts(const wchar_t* path, uint32_t* delete_attempts) {
  uint32_t attempts = 0;
  RemoveFileWithRetries(path, &attempts);
  if (attempts > *delete_attempts) *delete_attempts = attempts;
}

void RemoveExtractedFiles(const wchar_t* archive_path, const wchar_t* setup_path,
                          const wchar_t* work_folder, uint32_t* delete_attempts) {
  if (archive_path[0] != L'\0') RemoveAndCountAttempts(archive_path, delete_attempts);
  if (setup_path[0] != L'\0') RemoveAndCountAttempts(setup_path, delete_attempts);
  RemoveAndCountAttempts(work_folder, delete_attempts);
}

}  // namespace bootpack
