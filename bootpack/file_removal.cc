// Removal of what the installer stub unpacked.

#include "bootpack/file_removal.h"

#include <windows.h>

#include "bootpack/bounded_text.h"
#include "bootpack/scoped_handle.h"

namespace bootpack {
namespace {

constexpr uint32_t kMaxAttempts = 100;
constexpr DWORD kRetryPauseMs = 100;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Folders open too, and a link is opened itself rather than its target
// (where the platform honours it: Wine follows links regardless).
constexpr DWORD kOpenFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
// What removal reports for a path that leads elsewhere: it is not retried.
constexpr DWORD kLeadsElsewhere = ERROR_CANT_ACCESS_FILE;

// The system's own name of what `handle` opened (links resolved, device
// form); false when there is none or it does not fit.
bool FinalPathOf(HANDLE handle, wchar_t* path) {
  const DWORD length = ::GetFinalPathNameByHandleW(handle, path, kFinalPathUnits,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
  return length > 0 && length < kFinalPathUnits;
}

// True when `path` itself is a link or similar: nothing is opened through it.
bool IsReparsePoint(const wchar_t* path) {
  const DWORD attributes = ::GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

namespace internal {

bool OpenedItself(HANDLE file, const wchar_t* path, const wchar_t* folder_name) {
  FILE_BASIC_INFO info = {};
  if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof(info)) ||
      (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  // The folder keeps its trailing backslash; a folder path may end in one.
  wchar_t folder[kMaxPathUnits];
  if (!BoundedStrCopy(folder, kMaxPathUnits, path)) return false;
  size_t length = BoundedStrLen(folder, kMaxPathUnits);
  while (length > 0 && folder[length - 1] == L'\\') folder[--length] = L'\0';
  wchar_t* const name_part = FindFileNamePart(folder, length);
  wchar_t name[kMaxPathUnits];
  if (name_part == folder || !BoundedStrCopy(name, kMaxPathUnits, name_part) || name[0] == L'\0') {
    return false;
  }
  *name_part = L'\0';

  wchar_t expected[kFinalPathUnits];
  wchar_t opened[kFinalPathUnits];
  if (!FinalPathOf(file, opened)) return false;
  if (folder_name != nullptr) {
    if (!BoundedStrCopy(expected, kFinalPathUnits, folder_name)) return false;
  } else {
    // The folder may be reached through links of its own: compare with
    // where it really is.
    ScopedHandle parent(::CreateFileW(folder, FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!parent.IsValid() || !FinalPathOf(parent.get(), expected)) return false;
  }
  if (!EndsWithNoCase(expected, L"\\") && !BoundedStrAppend(expected, kFinalPathUnits, L"\\")) {
    return false;
  }
  return BoundedStrAppend(expected, kFinalPathUnits, name) &&
         ::CompareStringOrdinal(expected, -1, opened, -1, TRUE) == CSTR_EQUAL;
}

DWORD AttributesWithoutReadOnly(DWORD attributes) {
  attributes &= ~FILE_ATTRIBUTE_READONLY;
  // Zero would mean "leave unchanged", keeping the attribute we clear.
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

}  // namespace internal

namespace {

// Marks `path` for deletion at close; the Windows error when that fails,
// kLeadsElsewhere when the path is a link or the system opened what a link
// points to.
DWORD MarkForDeletion(const wchar_t* path, const wchar_t* folder_name) {
  if (IsReparsePoint(path)) return kLeadsElsewhere;
  ScopedHandle file(::CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, kOpenFlags, nullptr));
  if (!file.IsValid()) return ::GetLastError();
  if (!internal::OpenedItself(file.get(), path, folder_name)) return kLeadsElsewhere;
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                    sizeof(disposition))) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

// True when `path` was read-only and no longer is.
bool ClearReadOnly(const wchar_t* path, const wchar_t* folder_name) {
  if (IsReparsePoint(path)) return false;
  ScopedHandle file(::CreateFileW(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                                  nullptr, OPEN_EXISTING, kOpenFlags, nullptr));
  if (!file.IsValid() || !internal::OpenedItself(file.get(), path, folder_name)) return false;
  FILE_BASIC_INFO info = {};
  if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &info, sizeof(info)) ||
      (info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  info.FileAttributes = internal::AttributesWithoutReadOnly(info.FileAttributes);
  return ::SetFileInformationByHandle(file.get(), FileBasicInfo, &info, sizeof(info)) != FALSE;
}

bool IsRetried(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_DIR_NOT_EMPTY;
}

}  // namespace

bool RemoveFileWithRetries(const wchar_t* path, const HeldFolder* folder, uint32_t* attempts) {
  *attempts = 1;
  const wchar_t* const folder_name = folder != nullptr ? folder->name_as_held() : nullptr;
  // The first successful mark and the first cleared read-only attribute
  // retry at once without counting; any later one is a try like any other,
  // so that nothing can keep the loop going past its last attempt.
  bool marked = false;
  bool cleared = false;
  for (;;) {
    DWORD error = MarkForDeletion(path, folder_name);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    if (error == ERROR_SUCCESS) {
      // The path goes at close, which the next open shows; one that
      // outlives its mark is held open by another process.
      if (!marked) {
        marked = true;
        continue;
      }
      error = ERROR_SHARING_VIOLATION;
    } else if (error == ERROR_ACCESS_DENIED && ClearReadOnly(path, folder_name) && !cleared) {
      cleared = true;
      continue;
    }
    if (!IsRetried(error) || *attempts >= kMaxAttempts) return false;
    ++*attempts;
    ::Sleep(kRetryPauseMs);
  }
}

void RemoveAndCountAttempts(const wchar_t* path, const HeldFolder* folder,
                            uint32_t* delete_attempts) {
  uint32_t attempts = 0;
  RemoveFileWithRetries(path, folder, &attempts);
  if (attempts > *delete_attempts) *delete_attempts = attempts;
}

void RemoveExtractedFiles(const wchar_t* archive_path, const wchar_t* setup_path,
                          const wchar_t* work_folder, HeldFolder* held, uint32_t* delete_attempts) {
  if (archive_path[0] != L'\0') RemoveAndCountAttempts(archive_path, held, delete_attempts);
  if (setup_path[0] != L'\0') RemoveAndCountAttempts(setup_path, held, delete_attempts);
  // The folder itself is removed by name: let it go first. A link planted
  // in its place from then on is left alone.
  held->Release();
  RemoveAndCountAttempts(work_folder, nullptr, delete_attempts);
}

}  // namespace bootpack
