/*
 * Implements File on Windows over one owned handle, turning the portable open flags into the
 * disposition, access, sharing and attribute arguments of CreateFileW. Initialize refuses
 * parent-referencing paths before DoInitialize converts the flags through the four helpers and
 * opens the file. A failed open leaves a File::Error in error_details_, mapped from the last
 * Windows error by OSErrorToFileError. The read, write, length, time and flush methods pass
 * handle_ straight to the matching system calls. ErrorToString finds an error's text by negating
 * its value, so the text table must follow the enum's order.
 */
#include <windows.h>

#include <iterator>
#include <utility>

#include "base/files/file.h"
#include "base/location/code_location.h"
#include "base/metrics/histogram.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {
namespace {

// Not declared by the mingw-w64 headers.
constexpr DWORD kErrorDiskResourcesExhausted = 314;

// The disposition of the highest-priority disposition bit, or 0.
DWORD DispositionFromFlags(uint32_t flags) {
  // The order of these checks is the precedence: with both kFileTruncateExisting and
  // kFileCreateNew set, the result is TRUNCATE_EXISTING.
  if (flags & File::kFileTruncateExisting) return TRUNCATE_EXISTING;
  if (flags & File::kFileCreateAlways) return CREATE_ALWAYS;
  if (flags & File::kFileOpenAlways) return OPEN_ALWAYS;
  if (flags & File::kFileCreateNew) return CREATE_NEW;
  if (flags & File::kFileOpenExisting) return OPEN_EXISTING;
  return 0;
}

DWORD AccessFromFlags(uint32_t flags) {
  DWORD access = 0;
  if (flags & File::kFileRead) access |= GENERIC_READ;
  // Append wins over Write: with both flags, only FILE_APPEND_DATA is granted, so every write goes
  // to the end and none can overwrite in place.
  if (flags & File::kFileAppend) {
    access |= FILE_APPEND_DATA;
  } else if (flags & File::kFileWrite) {
    access |= GENERIC_WRITE;
  }
  if (flags & File::kFileWriteAttributes) access |= FILE_WRITE_ATTRIBUTES;
  if (flags & File::kFileExecute) access |= GENERIC_EXECUTE;
  if (flags & File::kFileCanDelete) access |= DELETE;
  return access;
}

DWORD ShareModeFromFlags(uint32_t flags) {
  DWORD share = 0;
  // Read and write sharing are on unless denied, while delete sharing is off unless asked for.
  if (!(flags & File::kFileDenyRead)) share |= FILE_SHARE_READ;
  if (!(flags & File::kFileDenyWrite)) share |= FILE_SHARE_WRITE;
  if (flags & File::kFileShareDelete) share |= FILE_SHARE_DELETE;
  return share;
}

DWORD CreateFlagsFromFlags(uint32_t flags) {
  DWORD create_flags = 0;
  if (flags & File::kFileOverlapped) create_flags |= FILE_FLAG_OVERLAPPED;
  // FILE_ATTRIBUTE_* and FILE_FLAG_* values share CreateFileW's single flags-and-attributes
  // argument, so both kinds are ORed into one mask.
  if (flags & File::kFileTemporary) create_flags |= FILE_ATTRIBUTE_TEMPORARY;
  if (flags & File::kFileHidden) create_flags |= FILE_ATTRIBUTE_HIDDEN;
  if (flags & File::kFileDeleteOnClose) create_flags |= FILE_FLAG_DELETE_ON_CLOSE;
  if (flags & File::kFileBackupSemantics) create_flags |= FILE_FLAG_BACKUP_SEMANTICS;
  if (flags & File::kFileSequentialScan) create_flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  return create_flags;
}

}  // namespace

File::File(const FsPath& path, uint32_t flags) : error_details_(FILE_OK) {
  Initialize(path, flags);
}

File::File(File&& other) noexcept
    : handle_(std::move(other.handle_)),
      error_details_(other.error_details_),
      created_(other.created_),
      async_(other.async_) {}

File& File::operator=(File&& other) noexcept {
  handle_ = std::move(other.handle_);
  error_details_ = other.error_details_;
  created_ = other.created_;
  async_ = other.async_;
  return *this;
}

File::~File() { Close(); }

void File::Initialize(const FsPath& path, uint32_t flags) {
  // "a\..\b" and its look-alikes could leave a folder a caller checked.
  if (path.ReferencesParent()) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    error_details_ = FILE_ERROR_ACCESS_DENIED;
    return;
  }
  DoInitialize(path, flags);
}

void File::DoInitialize(const FsPath& path, uint32_t flags) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  const DWORD disposition = DispositionFromFlags(flags);
  // No disposition bit was set; CreateFileW has no default disposition, so the open is refused
  // before any system call.
  if (disposition == 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    error_details_ = FILE_ERROR_FAILED;
    return;
  }
  handle_.Set(::CreateFileW(path.value().c_str(), AccessFromFlags(flags), ShareModeFromFlags(flags),
                            nullptr, disposition, CreateFlagsFromFlags(flags), nullptr));
  if (!handle_.IsValid()) {
    error_details_ = OSErrorToFileError(::GetLastError());
    return;
  }
  error_details_ = FILE_OK;
  async_ = (flags & kFileOverlapped) != 0;
  // This must read the last error straight after CreateFileW, with no call in between, or the
  // value it tests is lost.
  if (flags & kFileOpenAlways) {
    // A successful OPEN_ALWAYS sets ERROR_ALREADY_EXISTS when the file was already there, so any
    // other value means this call made it.
    created_ = ::GetLastError() != ERROR_ALREADY_EXISTS;
  } else if (flags & (kFileCreateNew | kFileCreateAlways)) {
    created_ = true;
  }
}

int32_t File::ReadAtCurrentPos(char* data, int32_t size) {
  // A negative size is refused before the cast to DWORD, which would turn -1 into a length of
  // about four billion.
  if (size < 0) return -1;
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  DWORD read = 0;
  if (::ReadFile(handle_.get(), data, static_cast<DWORD>(size), &read, nullptr)) {
    return static_cast<int32_t>(read);
  }
  // ERROR_HANDLE_EOF is reported as 0 bytes read, the same as an empty read at the end; every
  // other failure gives -1.
  return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

int32_t File::WriteAtCurrentPos(const char* data, int32_t size) {
  if (size < 0) return -1;
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  DWORD written = 0;
  if (!::WriteFile(handle_.get(), data, static_cast<DWORD>(size), &written, nullptr)) return -1;
  return static_cast<int32_t>(written);
}

int64_t File::GetLength() const {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(handle_.get(), &size)) return -1;
  return size.QuadPart;
}

bool File::SetLength(int64_t length) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  LARGE_INTEGER position;
  // A zero move from FILE_CURRENT only reads the position, which is saved because SetEndOfFile
  // cuts or extends at the file pointer. With the pointer at 100 and length 40, the file ends at
  // 40 and the pointer goes back to 100, past the new end.
  if (!::SetFilePointerEx(handle_.get(), LARGE_INTEGER{}, &position, FILE_CURRENT)) return false;
  LARGE_INTEGER new_end;
  new_end.QuadPart = length;
  if (!::SetFilePointerEx(handle_.get(), new_end, nullptr, FILE_BEGIN)) return false;
  if (!::SetEndOfFile(handle_.get())) return false;
  return ::SetFilePointerEx(handle_.get(), position, nullptr, FILE_BEGIN) != 0;
}

bool File::SetTimes(WallTime last_access, WallTime last_modified) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  const FILETIME access = FileTimeFromWallTime(last_access);
  const FILETIME modified = FileTimeFromWallTime(last_modified);
  // The null creation time leaves that time unchanged.
  return ::SetFileTime(handle_.get(), nullptr, &access, &modified) != 0;
}

bool File::Flush() {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  return ::FlushFileBuffers(handle_.get()) != 0;
}

void File::Close() {
  // With no handle open there is nothing to close, and no blocking scope is entered.
  if (!handle_.IsValid()) return;
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  handle_.Close();
}

// static
File::Error File::OSErrorToFileError(DWORD last_error) {
  switch (last_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return FILE_ERROR_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES:
      return FILE_ERROR_TOO_MANY_OPENED;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
      return FILE_ERROR_ACCESS_DENIED;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return FILE_ERROR_NO_MEMORY;
    case ERROR_NOT_READY:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_IO_DEVICE:
    case ERROR_DISK_OPERATION_FAILED:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
      return FILE_ERROR_IO;
    case ERROR_SHARING_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
      return FILE_ERROR_IN_USE;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case kErrorDiskResourcesExhausted:
      return FILE_ERROR_NO_SPACE;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FILE_ERROR_EXISTS;
    case ERROR_USER_MAPPED_FILE:
      return FILE_ERROR_INVALID_OPERATION;
    default:
      // Codes with no mapping are recorded as sparse samples under their raw value, then reported
      // as the generic failure.
      RecordSparseSample("PlatformFile.UnknownErrors.Windows", static_cast<int32_t>(last_error));
      return FILE_ERROR_FAILED;
  }
}

// static
const char* File::ErrorToString(Error error) {
  static constexpr const char* kTexts[] = {
      "FILE_OK",
      "FILE_ERROR_FAILED",
      "FILE_ERROR_IN_USE",
      "FILE_ERROR_EXISTS",
      "FILE_ERROR_NOT_FOUND",
      "FILE_ERROR_ACCESS_DENIED",
      "FILE_ERROR_TOO_MANY_OPENED",
      "FILE_ERROR_NO_MEMORY",
      "FILE_ERROR_NO_SPACE",
      "FILE_ERROR_NOT_A_DIRECTORY",
      "FILE_ERROR_INVALID_OPERATION",
      "FILE_ERROR_SECURITY",
      "FILE_ERROR_ABORT",
      "FILE_ERROR_NOT_A_FILE",
      "FILE_ERROR_NOT_EMPTY",
      "FILE_ERROR_INVALID_URL",
      "FILE_ERROR_IO",
  };
  // Negation makes the index: FILE_OK at 0 takes the first text and each lower value the next.
  // Anything outside the table gives an empty string.
  const int64_t index = -static_cast<int64_t>(error);
  if (index < 0 || index >= static_cast<int64_t>(std::size(kTexts))) return "";
  return kTexts[index];
}

FILETIME FileTimeFromWallTime(WallTime time) {
  // FILETIME counts 100-nanosecond intervals, so the internal value is multiplied by 10; an
  // internal value of 5 gives 50 ticks. The maximum time becomes all ones.
  const uint64_t ticks =
      time.is_max() ? ~uint64_t{0} : static_cast<uint64_t>(time.ToInternalValue()) * 10;
  FILETIME file_time;
  // The 64-bit count is split into low and high 32-bit halves.
  file_time.dwLowDateTime = static_cast<DWORD>(ticks);
  file_time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return file_time;
}

}  // namespace base
