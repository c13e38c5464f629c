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

}  // namespace internal

namespace {

// What a removal removes: the entry `name` of a held `folder`, or else the
// file or folder at `path`.
struct Target {
  const wchar_t* path;
  const HeldFolder* folder;
  const wchar_t* name;
};

// Opens the target itself for `access` into `file`: ERROR_SUCCESS, the
// Windows error, or kLeadsElsewhere when the path is a link or the system
// opened what a link points to.
DWORD OpenTarget(const Target& target, DWORD access, ScopedHandle* file) {
  if (target.folder != nullptr) {
    const DWORD error = target.folder->OpenEntry(target.name, access, file);
    if (error != ERROR_SUCCESS) return error;
    // Wine opens what a link leads to even relative to the folder.
    return internal::OpenedItself(file->get(), target.path, target.folder->name_as_held())
               ? ERROR_SUCCESS
               : kLeadsElsewhere;
  }
  if (IsReparsePoint(target.path)) return kLeadsElsewhere;
  *file->Receive() =
      ::CreateFileW(target.path, access, kShareAll, nullptr, OPEN_EXISTING, kOpenFlags, nullptr);
  if (!file->IsValid()) return ::GetLastError();
  return internal::OpenedItself(file->get(), target.path, nullptr) ? ERROR_SUCCESS
                                                                   : kLeadsElsewhere;
}

// Marks the target for deletion at close: ERROR_SUCCESS, the Windows error
// or kLeadsElsewhere.
DWORD MarkForDeletion(const Target& target) {
  ScopedHandle file;
  const DWORD error = OpenTarget(target, DELETE | FILE_READ_ATTRIBUTES, &file);
  return error != ERROR_SUCCESS ? error : internal::MarkDeleteOnClose(file.get());
}

// True when the target was read-only and no longer is.
bool ClearReadOnly(const Target& target) {
  ScopedHandle file;
  return OpenTarget(target, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, &file) == ERROR_SUCCESS &&
         internal::ClearReadOnlyOf(file.get());
}

bool IsRetried(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_DIR_NOT_EMPTY;
}

// Counts one more attempt after a pause; false when the error is not
// retried or the attempts are used up.
bool RetryAfter(DWORD error, uint32_t* attempts) {
  if (!IsRetried(error) || *attempts >= kMaxAttempts) return false;
  ++*attempts;
  ::Sleep(kRetryPauseMs);
  return true;
}

}  // namespace

bool RemoveFileWithRetries(const wchar_t* path, const HeldFolder* folder, uint32_t* attempts) {
  *attempts = 1;
  Target target = {path, folder, nullptr};
  // Only the entry's name is used: its folder is reached through the hold.
  if (folder != nullptr) target.name = FileNameOf(path);
  // The first successful mark and the first cleared read-only attribute
  // retry at once without counting; any later one is a try like any other,
  // so that nothing can keep the loop going past its last attempt.
  bool marked = false;
  bool cleared = false;
  for (;;) {
    DWORD error = MarkForDeletion(target);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    if (error == ERROR_SUCCESS) {
      // The path goes at close, which the next open shows; one that
      // outlives its mark is held open by another process.
      if (!marked) {
        marked = true;
        continue;
      }
      error = ERROR_SHARING_VIOLATION;
    } else if (error == ERROR_ACCESS_DENIED && ClearReadOnly(target) && !cleared) {
      cleared = true;
      continue;
    }
    if (!RetryAfter(error, attempts)) return false;
  }
}

bool RemoveHeldFolderWithRetries(HeldFolder* folder, uint32_t* attempts) {
  *attempts = 1;
  bool cleared = false;
  for (;;) {
    const DWORD error = folder->MarkForDeletion();
    if (error == ERROR_SUCCESS) break;
    if (error == ERROR_ACCESS_DENIED && !cleared && folder->ClearReadOnly()) {
      cleared = true;
      continue;
    }
    if (!RetryAfter(error, attempts)) {
      folder->Release();
      return false;
    }
  }
  // Marked: the folder goes as the hold ends.
  folder->Release();
  return true;
}

void RemoveAndCountAttempts(const wchar_t* path, const HeldFolder* folder,
                            uint32_t* delete_attempts) {
  uint32_t attempts = 0;
  RemoveFileWithRetries(path, folder, &attempts);
  if (attempts > *delete_attempts) *delete_attempts = attempts;
}

void RemoveExtractedFiles(const wchar_t* archive_path, const wchar_t* setup_path, HeldFolder* held,
                          uint32_t* delete_attempts) {
  if (archive_path[0] != L'\0') RemoveAndCountAttempts(archive_path, held, delete_attempts);
  if (setup_path[0] != L'\0') RemoveAndCountAttempts(setup_path, held, delete_attempts);
  uint32_t attempts = 0;
  RemoveHeldFolderWithRetries(held, &attempts);
  if (attempts > *delete_attempts) *delete_attempts = attempts;
}

}  // namespace bootpack
