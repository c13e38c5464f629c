#include <windows.h>

#include <shlobj.h>
#include <stdlib.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/files/file_util.h"
#include "base/files/held_deletion.h"
#include "base/location/code_location.h"
#include "base/random/random.h"
#include "base/random/uuid_text.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/owned_handle.h"

namespace base {
namespace {

// MAX_PATH: the size of the buffers the system calls here fill, and the
// length no path handed to them may reach.
constexpr DWORD kPathUnits = MAX_PATH;

bool IsNotFoundError(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The result of a failed step whose error is the last error: a path that is
// gone already counts as deleted.
bool SucceededUnlessFound() { return IsNotFoundError(::GetLastError()); }

bool HasWildcard(const std::wstring& name) { return name.find_first_of(L"*?") != name.npos; }

// A path in the extended form, which the system takes as it is and does not
// bind to MAX_PATH.
bool IsExtendedLengthPath(const FsPath& path) { return path.value().rfind(L"\\\\?\\", 0) == 0; }

// Empties the folder at `path` and deletes it, through handles only (see
// held_deletion.h). 0, or the first Windows error; the folder is gone when
// this returns 0.
DWORD DeleteFolderTree(const FsPath& path) {
  OwnedHandle folder = OpenFolderToEmpty(path, /*deletable=*/true);
  if (!folder.IsValid()) return ::GetLastError();
  return DeleteHeldFolder(folder.get());
}

bool DoDeleteFile(const FsPath& path, bool recursive) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  if (path.empty()) return true;
  if (path.value().size() >= kPathUnits && !IsExtendedLengthPath(path)) {
    ::SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  const std::wstring last_component = path.BaseName().value();
  if (HasWildcard(last_component)) {
    const DWORD error = DeleteMatchingFiles(path.DirName(), last_component, recursive);
    if (error == 0) return true;
    ::SetLastError(error);
    return false;
  }

  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return SucceededUnlessFound();
  if ((attributes & FILE_ATTRIBUTE_READONLY) &&
      !::SetFileAttributesW(path.value().c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return SucceededUnlessFound();
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return ::DeleteFileW(path.value().c_str()) || SucceededUnlessFound();
  }
  // A link to a folder is removed, never emptied: emptying would delete what
  // it points at, anywhere on the machine.
  if (recursive && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    const DWORD error = DeleteFolderTree(path);
    if (error != kErrorReparsePointEncountered) {
      if (error == 0) return true;
      ::SetLastError(error);
      return SucceededUnlessFound();
    }
    // Made a link since its attributes were read: removed, not emptied.
  }
  return ::RemoveDirectoryW(path.value().c_str()) || SucceededUnlessFound();
}

}  // namespace

bool DeleteFile(const FsPath& path) { return DoDeleteFile(path, false); }

bool DeletePathRecursively(const FsPath& path) { return DoDeleteFile(path, true); }

DWORD DeleteMatchingFiles(const FsPath& folder, const std::wstring& pattern, bool recursive) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  // Entries are reached and deleted only through the folder's handle: one
  // made a link after it was listed is never walked through.
  const OwnedHandle held = OpenFolderToEmpty(folder, /*deletable=*/false);
  // As a walk would, a folder that cannot be opened yields nothing.
  if (!held.IsValid()) return 0;
  return DeleteHeldFolderEntries(held.get(), pattern, recursive);
}

bool PathExists(const FsPath& path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  return ::GetFileAttributesW(path.value().c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool DirectoryExists(const FsPath& path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FsPath MakeAbsoluteFilePath(const FsPath& path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  wchar_t buffer[kPathUnits];
  if (::_wfullpath(buffer, path.value().c_str(), kPathUnits) == nullptr) return FsPath();
  return FsPath(buffer);
}

bool CreateDirectoryAndGetError(const FsPath& path, File::Error* error) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    if (error) *error = File::FILE_ERROR_NOT_A_DIRECTORY;
    ::SetLastError(ERROR_FILE_EXISTS);
    return false;
  }
  const FsPath parent = path.DirName();
  if (parent == path) {
    // A root that does not exist.
    if (error) *error = File::FILE_ERROR_NOT_FOUND;
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!CreateDirectoryAndGetError(parent, error)) return false;
  if (::CreateDirectoryW(path.value().c_str(), nullptr)) return true;
  const DWORD last_error = ::GetLastError();
  // Another party may have made it meanwhile.
  if (last_error == ERROR_ALREADY_EXISTS && DirectoryExists(path)) return true;
  if (error) *error = File::OSErrorToFileError(last_error);
  ::SetLastError(last_error);
  return false;
}

bool CreateDirectory(const FsPath& path) { return CreateDirectoryAndGetError(path, nullptr); }

bool GetTempDir(FsPath* path) {
  wchar_t buffer[kPathUnits];
  const DWORD length = ::GetTempPathW(kPathUnits, buffer);
  if (length == 0 || length >= kPathUnits) return false;
  *path = FsPath(WideSpan(buffer, length)).StripTrailingSeparatorsCopy();
  return true;
}

FsPath GetHomeDir() {
  wchar_t buffer[kPathUnits];
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, buffer)) &&
      buffer[0] != L'\0') {
    return FsPath(buffer);
  }
  FsPath temp;
  if (GetTempDir(&temp)) return temp;
  return FsPath(L"C:\\");
}

bool GetCurrentDirectoryPath(FsPath* path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  wchar_t buffer[kPathUnits];
  const DWORD length = ::GetCurrentDirectoryW(kPathUnits, buffer);
  if (length == 0 || length > kPathUnits) return false;
  *path = FsPath(WideSpan(buffer, length)).StripTrailingSeparatorsCopy();
  return true;
}

bool ReplaceFile(const FsPath& from, const FsPath& to, File::Error* error) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  if (::ReplaceFileW(to.value().c_str(), from.value().c_str(), nullptr,
                     REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    return true;
  }
  // A missing target cannot be replaced, only moved onto.
  const DWORD replace_error = ::GetLastError();
  const File::Error replace_file_error = File::OSErrorToFileError(replace_error);
  if (::MoveFileW(from.value().c_str(), to.value().c_str())) return true;
  const DWORD move_error = ::GetLastError();
  // The move fails too whenever the target exists (it never replaces): its
  // error says why only when the replace found nothing.
  const bool replace_found_nothing = replace_file_error == File::FILE_ERROR_NOT_FOUND;
  if (error != nullptr) {
    *error = replace_found_nothing ? File::OSErrorToFileError(move_error) : replace_file_error;
  }
  ::SetLastError(replace_found_nothing ? move_error : replace_error);
  return false;
}

bool DeleteFileAfterReboot(const FsPath& path) {
  if (path.value().size() >= kPathUnits) return false;
  return ::MoveFileExW(path.value().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

bool CreateTemporaryDirInDir(const FsPath& base, const std::wstring& prefix, FsPath* path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  constexpr int kTries = 50;
  for (int i = 0; i < kTries; ++i) {
    const std::wstring name = prefix + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                              std::to_wstring(RandInt(0, std::numeric_limits<int32_t>::max()));
    const FsPath candidate = base.Append(name);
    if (::CreateDirectoryW(candidate.value().c_str(), nullptr)) {
      *path = candidate;
      return true;
    }
  }
  return false;
}

File CreateAndOpenTemporaryFileInDir(const FsPath& dir, FsPath* temp_file) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  constexpr int kAttempts = 100;
  constexpr uint32_t kFlags = File::kFileCreateNew | File::kFileRead | File::kFileWrite |
                              File::kFileDenyRead | File::kFileDenyWrite | File::kFileCanDelete;
  File file;
  FsPath path;
  for (int attempt = 0; attempt < kAttempts && !file.IsValid(); ++attempt) {
    path = dir.AppendString(GenerateUuidText() + L".tmp");
    file.Initialize(path, kFlags);
  }
  if (!file.IsValid()) return file;
  wchar_t long_path[kPathUnits];
  const DWORD length = ::GetLongPathNameW(path.value().c_str(), long_path, kPathUnits);
  *temp_file = length == 0 || length >= kPathUnits ? path : FsPath(WideSpan(long_path, length));
  return file;
}

int32_t RandInt(int32_t min, int32_t max) {
  const uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(max) - min + 1);
  // Values above the last whole multiple of `range` would favour the low
  // results.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t limit = kMax - (kMax % range) - 1;
  uint64_t value = 0;
  do {
    value = RandomUint64();
  } while (value > limit);
  return static_cast<int32_t>(min + static_cast<int64_t>(value % range));
}

}  // namespace base
