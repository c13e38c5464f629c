// The host programs' owner of one open Windows file.
//
// An open request is a set of `File::Flags` bits that becomes one
// CreateFileW call; the outcome is in `error_details()` and in the thread's
// last Windows error. Reads and writes use the file's current position.
// Every call that may block runs inside a ScopedBlockingCall.
//
//   File file(path, File::kFileOpenExisting | File::kFileRead);
//   if (!file.IsValid()) return File::ErrorToString(file.error_details());
//   const int32_t read = file.ReadAtCurrentPos(buffer, size);

#ifndef BASE_FILES_FILE_H_
#define BASE_FILES_FILE_H_

#include <windows.h>

#include <cstdint>

#include "base/files/fs_path.h"
#include "base/time/time.h"
#include "base/win/owned_handle.h"

namespace base {

// Not thread-safe: one thread uses a file at a time.
class File {
 public:
  // The outcome of an open, and the file errors of the host programs.
  enum Error : int32_t {
    FILE_OK = 0,
    FILE_ERROR_FAILED = -1,
    FILE_ERROR_IN_USE = -2,
    FILE_ERROR_EXISTS = -3,
    FILE_ERROR_NOT_FOUND = -4,
    FILE_ERROR_ACCESS_DENIED = -5,
    FILE_ERROR_TOO_MANY_OPENED = -6,
    FILE_ERROR_NO_MEMORY = -7,
    FILE_ERROR_NO_SPACE = -8,
    FILE_ERROR_NOT_A_DIRECTORY = -9,
    FILE_ERROR_INVALID_OPERATION = -10,
    FILE_ERROR_SECURITY = -11,
    FILE_ERROR_ABORT = -12,
    FILE_ERROR_NOT_A_FILE = -13,
    FILE_ERROR_NOT_EMPTY = -14,
    FILE_ERROR_INVALID_URL = -15,
    FILE_ERROR_IO = -16,
  };

  // Open-request bits. Of the disposition bits (the first five) the highest
  // wins: truncate, create always, open always, create new, open existing.
  enum Flags : uint32_t {
    kFileOpenExisting = 0x01,
    kFileCreateNew = 0x02,
    kFileOpenAlways = 0x04,
    kFileCreateAlways = 0x08,
    kFileTruncateExisting = 0x10,
    kFileRead = 0x20,
    kFileWrite = 0x40,
    // Asks for FILE_APPEND_DATA in place of GENERIC_WRITE.
    kFileAppend = 0x80,
    kFileDenyRead = 0x100,
    kFileDenyWrite = 0x200,
    kFileOverlapped = 0x400,
    kFileTemporary = 0x800,
    kFileHidden = 0x1000,
    kFileDeleteOnClose = 0x2000,
    kFileWriteAttributes = 0x4000,
    kFileShareDelete = 0x8000,
    kFileBackupSemantics = 0x20000,
    kFileExecute = 0x40000,
    kFileSequentialScan = 0x80000,
    kFileCanDelete = 0x100000,
  };

  // No file; error_details() is FILE_ERROR_FAILED.
  File() = default;
  // Opens `path` as `Initialize` does.
  File(const FsPath& path, uint32_t flags);
  // Keeps the thread's last error across the handover.
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path`, replacing any open handle. A path that references its
  // parent is refused before the open: FILE_ERROR_ACCESS_DENIED with last
  // error ERROR_ACCESS_DENIED. Flags without a disposition give
  // FILE_ERROR_FAILED with ERROR_INVALID_PARAMETER.
  void Initialize(const FsPath& path, uint32_t flags);

  bool IsValid() const { return handle_.IsValid(); }
  HANDLE GetPlatformFile() const { return handle_.get(); }
  Error error_details() const { return error_details_; }
  // The last open created the file.
  bool created() const { return created_; }
  // The file was opened for overlapped I/O.
  bool async() const { return async_; }

  // Bytes read, 0 at the end of the file, -1 on error or for a negative
  // size.
  int32_t ReadAtCurrentPos(char* data, int32_t size);
  // Bytes written, -1 on error or for a negative size.
  int32_t WriteAtCurrentPos(const char* data, int32_t size);
  // The file's size, -1 on error.
  int64_t GetLength() const;
  // Cuts or extends the file to `length`, keeping the current position.
  bool SetLength(int64_t length);
  // Sets the last-access and last-modified times; the creation time stays.
  bool SetTimes(WallTime last_access, WallTime last_modified);
  // Writes the file's buffered data through to the disk.
  bool Flush();

  void Close();

  // The file error for a Windows error. An error without a match is counted
  // in the sparse histogram "PlatformFile.UnknownErrors.Windows" and gives
  // FILE_ERROR_FAILED.
  static Error OSErrorToFileError(DWORD last_error);
  // "FILE_OK", "FILE_ERROR_FAILED", ...; empty for any other value.
  static const char* ErrorToString(Error error);

 private:
  void DoInitialize(const FsPath& path, uint32_t flags);

  OwnedHandle handle_;
  Error error_details_ = FILE_ERROR_FAILED;
  bool created_ = false;
  bool async_ = false;
};

// The FILETIME count of `time`: microseconds times 10; the largest value
// (plus infinity) becomes all ones.
FILETIME FileTimeFromWallTime(WallTime time);

}  // namespace base

#endif  // BASE_FILES_FILE_H_
