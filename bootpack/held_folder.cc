// A folder the installer stub holds until its cleanup.

#include "bootpack/held_folder.h"

namespace bootpack {
namespace {

// The system's own name of the folder `folder` opened, with a trailing
// backslash, into `name` (kFinalPathUnits units).
bool FolderNameOf(HANDLE folder, wchar_t* name) {
  const DWORD length = ::GetFinalPathNameByHandleW(folder, name, kFinalPathUnits,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
  if (length == 0 || length >= kFinalPathUnits) return false;
  return EndsWithNoCase(name, L"\\") || BoundedStrAppend(name, kFinalPathUnits, L"\\");
}

// True when `folder` opened a folder and not a link.
bool IsPlainFolder(HANDLE folder) {
  FILE_BASIC_INFO info = {};
  return ::GetFileInformationByHandleEx(folder, FileBasicInfo, &info, sizeof(info)) &&
         (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

bool HeldFolder::Hold(const wchar_t* path) {
  name_as_held_[0] = L'\0';
  // Without delete sharing: renaming or removing the folder needs delete
  // access, which every other open is then refused. Listing access makes
  // the open count: one for attributes alone shares everything.
  *handle_.Receive() =
      ::CreateFileW(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (!handle_.IsValid()) return false;
  // Wine opens what a link leads to even when asked for the link itself;
  // the path's own attributes still tell.
  const DWORD attributes = ::GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      !IsPlainFolder(handle_.get()) || !FolderNameOf(handle_.get(), name_as_held_)) {
    name_as_held_[0] = L'\0';
    handle_.Close();
    ::SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  return true;
}

}  // namespace bootpack
