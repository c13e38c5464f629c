// Walks the entries of a zip archive held open as a Windows file handle and
// extracts them one at a time into `EntryWriter`s.
//
//   ZipReader reader;
//   if (!reader.OpenFromPlatformFile(handle)) return false;
//   while (const ZipEntry* entry = reader.Next()) {
//     if (entry->is_unsafe) ...
//     reader.ExtractCurrentEntryToWriter(&writer, limit);
//   }
//   return reader.ok();
//
// Every entry's path is normalised so that joined to a destination folder it
// stays inside it. Failures are logged at ERROR; nothing throws.

#ifndef ZIP_ZIP_READER_H_
#define ZIP_ZIP_READER_H_

#include <windows.h>

#include <minizip/unzip.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/files/fs_path.h"
#include "base/functional/callback.h"
#include "base/memory/weak_handle.h"
#include "base/time/time.h"
#include "zip/entry_writer.h"

namespace zip {

// The entry a reader is positioned on.
struct ZipEntry {
  // The stored name as read: at most 255 bytes, up to its first NUL.
  std::string path_in_original_encoding;
  // The normalised relative path ("/"-separated).
  base::FsPath path;
  // The uncompressed size the archive states.
  int64_t original_size = 0;
  // The Unix epoch when the stored date is not a valid time.
  base::WallTime last_modified;
  bool is_directory = false;
  // Extracting it would not give a plain file or folder name; see
  // ZipReader::NormalizeEntryPath.
  bool is_unsafe = false;
  bool is_encrypted = false;
  bool uses_aes = false;
};

// Called with the count of bytes read since the previous call.
using ZipProgressCallback = base::RepeatingCallback<void(int64_t)>;

// Used on one thread.
class ZipReader {
 public:
  // No limit on an entry's size.
  static constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
  // Bytes read from an entry at a time.
  static constexpr int32_t kReadBufferSize = 8192;
  // Stored names longer than this are cut.
  static constexpr size_t kMaxNameBytes = 255;

  ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  // The code page of entry names (any name ICU knows); empty means UTF-8.
  void SetEncoding(std::string encoding) { encoding_ = std::move(encoding); }
  // The password of encrypted entries.
  void SetPassword(std::string password) { password_ = std::move(password); }

  // Opens the archive that begins `archive_start` bytes into `handle` and
  // runs to the file's end. The handle must stay open until Close and stays
  // the caller's.
  bool OpenFromPlatformFile(HANDLE handle, uint64_t archive_start = 0);

  // Moves to the next entry; null at the end of the list (ok() true) or on
  // a failure (ok() false). The list ends after the stated count of entries
  // only when the central directory ends there too; a directory that holds
  // more is a failure. The entry stays valid until the next call.
  const ZipEntry* Next();

  // Extracts the current entry; fails, abandoning the writer, when the entry
  // holds more than `limit` bytes or is damaged.
  bool ExtractCurrentEntryToWriter(EntryWriter* writer, uint64_t limit);
  // The same without a limit, reporting the bytes read to `progress` at most
  // once a second and once at the end.
  bool ExtractCurrentEntryWithProgress(EntryWriter* writer, const ZipProgressCallback& progress);

  void Close();

  // False after a failure of the archive itself (not of one entry).
  bool ok() const { return ok_; }
  // The count of entries the archive states.
  uint64_t num_entries() const { return num_entries_; }

  // Turns a stored name into a relative path of plain names: a leading "/"
  // becomes "ROOT", ".." and "." components "UP" and "DOT", characters
  // Windows refuses in names become U+FFFD. Sets `entry->path`,
  // `is_directory` (the name ends with "/") and `is_unsafe`: an empty
  // result, a file whose last component was "." or "..", and any component
  // that names a device are unsafe.
  static void NormalizeEntryPath(const std::wstring& name, ZipEntry* entry);

 private:
  void Reset();
  bool ReadArchiveInfo();
  bool ReadCurrentEntryInfo();
  // After the last stated entry: true when no further entry follows it in
  // the central directory.
  bool DirectoryEndsAfterCurrentEntry();
  bool ExtractCurrentEntry(EntryWriter* writer, const ZipProgressCallback* progress,
                           uint64_t limit);
  void ReportProgress(const ZipProgressCallback& progress);

  std::string encoding_;
  std::string password_;
  unzFile archive_ = nullptr;
  uint64_t num_entries_ = 0;
  uint64_t next_index_ = 0;
  // Where the central directory's record after the current entry's begins.
  ZPOS64_T next_record_offset_ = 0;
  bool ended_ = true;
  bool ok_ = false;
  ZipEntry entry_;
  base::MonotonicTime next_progress_report_;
  base::Duration progress_period_ = base::Duration::FromSeconds(1);
  int64_t pending_progress_bytes_ = 0;
  base::WeakHandleFactory<ZipReader> weak_factory_{this};
};

// The log name of a minizip result: "UNZ_CRCERROR", ..., or "UNZ" and the
// number for a value without a name.
std::string UnzipErrorName(int error);

}  // namespace zip

#endif  // ZIP_ZIP_READER_H_
