// A folder the installer stub holds until its cleanup.

#include "bootpack/held_folder.h"

#include <winternl.h>

#include "bootpack/system_functions.h"

namespace bootpack {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Listing access makes the hold count (an open for attributes alone shares
// everything); deletion and attributes let the cleanup remove the folder
// through the hold itself.
constexpr ACCESS_MASK kHeldAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                                    FILE_WRITE_ATTRIBUTES | DELETE | SYNCHRONIZE;

// The system's own name of the folder `folder` opened, with a trailing
// backslash, into `name` (kFinalPathUnits units).
bool FolderNameOf(HANDLE folder, wchar_t* name) {
  const DWORD length = ::GetFinalPathNameByHandleW(folder, name, kFinalPathUnits,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
  if (length == 0 || length >= kFinalPathUnits) return false;
  return EndsWithNoCase(name, L"\\") || BoundedStrAppend(name, kFinalPathUnits, L"\\");
}

// Turns the system's \\?\C:\... and \\?\UNC\server\... forms of `path` into
// the plain ones, which every program takes on its command line.
void DropLongPathPrefix(wchar_t* path) {
  if (path[0] != L'\\' || path[1] != L'\\' || path[2] != L'?' || path[3] != L'\\') return;
  const bool drive = path[4] != L'\0' && path[5] == L':' && path[6] == L'\\';
  const bool unc = (path[4] == L'U' || path[4] == L'u') && (path[5] == L'N' || path[5] == L'n') &&
                   (path[6] == L'C' || path[6] == L'c') && path[7] == L'\\';
  if (!drive && !unc) return;
  // \\?\UNC\server becomes \\server: its backslash after "UNC" stays.
  size_t from = drive ? 4 : 7;
  size_t to = 0;
  if (unc) path[to++] = L'\\';
  while ((path[to++] = path[from++]) != L'\0') {
  }
}

// True when the plain form of `path` names what its \\?\ form named: the
// plain form drops a dot or a space that ends a part, so "real." would
// name the folder "real" beside it.
bool PlainFormNamesTheSame(const wchar_t* path) {
  for (const wchar_t* c = path; *c != L'\0'; ++c) {
    const bool part_ends = c[1] == L'\\' || c[1] == L'\0';
    if (part_ends && (*c == L'.' || *c == L' ')) return false;
  }
  return true;
}

// True when `name` names an entry of a folder: not empty, no separator,
// not "." or "..".
bool IsPlainEntryName(const wchar_t* name) {
  if (name[0] == L'\0') return false;
  for (const wchar_t* c = name; *c != L'\0'; ++c) {
    if (*c == L'\\' || *c == L'/') return false;
  }
  return !(name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0')));
}

// True when the folder `folder` opened lists an entry besides "." and "..";
// the listing's Windows error when it cannot be read.
DWORD FolderHoldsEntries(HANDLE folder, bool* holds) {
  *holds = false;
  // Aligned for the records the listing writes into it.
  alignas(8) BYTE buffer[1024];
  FILE_INFO_BY_HANDLE_CLASS listing = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(folder, listing, buffer, sizeof(buffer))) {
      const DWORD error = ::GetLastError();
      return error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error;
    }
    listing = FileIdBothDirectoryInfo;
    for (const BYTE* at = buffer;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      const DWORD units = entry->FileNameLength / sizeof(wchar_t);
      const bool dots =
          entry->FileName[0] == L'.' && (units == 1 || (units == 2 && entry->FileName[1] == L'.'));
      if (!dots) {
        *holds = true;
        return ERROR_SUCCESS;
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

}  // namespace

namespace internal {

bool ToPlainForm(wchar_t* path) {
  DropLongPathPrefix(path);
  if (PlainFormNamesTheSame(path)) return true;
  path[0] = L'\0';
  return false;
}

DWORD MarkDeleteOnClose(HANDLE file) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition))
             ? ERROR_SUCCESS
             : ::GetLastError();
}

bool ClearReadOnlyOf(HANDLE file) {
  FILE_BASIC_INFO info = {};
  if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof(info)) ||
      (info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return false;
  }
  info.FileAttributes = AttributesWithoutReadOnly(info.FileAttributes);
  return ::SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof(info)) != FALSE;
}

DWORD AttributesWithoutReadOnly(DWORD attributes) {
  attributes &= ~FILE_ATTRIBUTE_READONLY;
  // Zero would mean "leave unchanged", keeping the attribute we clear.
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

}  // namespace internal

bool HeldFolder::Create(const wchar_t* path, PSECURITY_DESCRIPTOR descriptor) {
  Release();
  path_[0] = L'\0';
  name_as_held_[0] = L'\0';
  const NtdllFunctions* ntdll = Ntdll();
  if (ntdll == nullptr) return false;
  UNICODE_STRING nt_path = {};
  if (!ntdll->dos_path_to_nt_path(path, &nt_path, nullptr, nullptr)) {
    ::SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &nt_path, OBJ_CASE_INSENSITIVE, nullptr, descriptor);
  IO_STATUS_BLOCK io = {};
  HANDLE folder = nullptr;
  // Created, not opened: a name that exists already is never taken for
  // ours, and the handle is the folder's from its first moment.
  const NTSTATUS status = ntdll->nt_create_file(
      &folder, kHeldAccess, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
      FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
      FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  ntdll->free_unicode_string(&nt_path);
  if (status < 0) {
    ::SetLastError(ntdll->status_to_error(status));
    return false;
  }
  *handle_.Receive() = folder;
  if (!FolderNameOf(handle_.get(), name_as_held_) || !BoundedStrCopy(path_, kMaxPathUnits, path)) {
    // Ours, just made and empty: it goes with the handle.
    internal::MarkDeleteOnClose(handle_.get());
    Release();
    path_[0] = L'\0';
    name_as_held_[0] = L'\0';
    ::SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  return true;
}

DWORD HeldFolder::OpenRelative(const wchar_t* name, DWORD access, DWORD share, ULONG disposition,
                               ULONG options, ScopedHandle* entry) const {
  entry->Close();
  if (!IsHeld()) return ERROR_INVALID_HANDLE;
  if (!IsPlainEntryName(name)) return ERROR_INVALID_NAME;
  const NtdllFunctions* ntdll = Ntdll();
  if (ntdll == nullptr) return ::GetLastError();
  const size_t length = BoundedStrLen(name, kMaxPathUnits);
  UNICODE_STRING relative_name;
  relative_name.Length = static_cast<USHORT>(length * sizeof(wchar_t));
  relative_name.MaximumLength = relative_name.Length;
  relative_name.Buffer = const_cast<wchar_t*>(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &relative_name, OBJ_CASE_INSENSITIVE, handle_.get(),
                             nullptr);
  IO_STATUS_BLOCK io = {};
  HANDLE opened = nullptr;
  const NTSTATUS status =
      ntdll->nt_create_file(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr,
                            FILE_ATTRIBUTE_NORMAL, share, disposition,
                            options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) return ntdll->status_to_error(status);
  *entry->Receive() = opened;
  return ERROR_SUCCESS;
}

DWORD HeldFolder::OpenEntry(const wchar_t* name, DWORD access, ScopedHandle* entry) const {
  return OpenRelative(name, access, kShareAll, FILE_OPEN,
                      FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT, entry);
}

DWORD HeldFolder::CreateEntryFile(const wchar_t* name, DWORD access, DWORD share,
                                  ScopedHandle* file) const {
  return OpenRelative(name, access, share, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE, file);
}

bool HeldFolder::EntryFinalPath(const wchar_t* name, wchar_t* path, size_t capacity) const {
  if (!IsHeld() || !IsPlainEntryName(name)) {
    ::SetLastError(IsHeld() ? ERROR_INVALID_NAME : ERROR_INVALID_HANDLE);
    return false;
  }
  // Taken now, from the handle: the name the folder has, not the path it
  // was made at.
  const DWORD length = ::GetFinalPathNameByHandleW(handle_.get(), path, static_cast<DWORD>(capacity),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0) return false;
  if (length >= capacity || !BoundedStrAppend(path, capacity, L"\\") ||
      !BoundedStrAppend(path, capacity, name)) {
    path[0] = L'\0';
    ::SetLastError(ERROR_BUFFER_OVERFLOW);
    return false;
  }
  if (!internal::ToPlainForm(path)) {
    ::SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  return true;
}

DWORD HeldFolder::MarkForDeletion() const {
  if (!IsHeld()) return ERROR_INVALID_HANDLE;
  // Windows refuses the mark on a folder that holds anything; Wine takes it
  // and keeps the folder when the hold ends.
  bool holds_entries = false;
  const DWORD error = FolderHoldsEntries(handle_.get(), &holds_entries);
  if (error != ERROR_SUCCESS) return error;
  if (holds_entries) return ERROR_DIR_NOT_EMPTY;
  return internal::MarkDeleteOnClose(handle_.get());
}

bool HeldFolder::ClearReadOnly() const {
  return IsHeld() && internal::ClearReadOnlyOf(handle_.get());
}

}  // namespace bootpack
