/*
 * Unpacks a zip archive entry by entry. UnzipFile opens the archive and hands its handle to
 * UnzipFromHandle, with callbacks bound to the destination folder. UnzipFromHandle walks the
 * entries with a ZipReader and passes each to UnpackEntry. UnpackEntry decides whether to refuse,
 * skip, create a folder or extract through an EntryWriter. Its result, together with
 * continue_on_error, decides whether the walk goes on.
 */
#include "zip/unzip.h"

#include <utility>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/logging/logging.h"
#include "zip/redact_path.h"

namespace zip {
namespace {

// Whether the entry `entry` was unpacked (or deliberately skipped).
bool UnpackEntry(ZipReader* reader, const ZipEntry& entry, const WriterFactory& writer_factory,
                 const DirectoryCreator& directory_creator, const UnzipOptions& options) {
  // Unsafe entries are checked before the filter, so such an entry fails even if the filter would
  // have skipped it.
  if (entry.is_unsafe) {
    LOG(ERROR) << "Found unsafe entry " << RedactPath(entry.path) << " in ZIP";
    return false;
  }
  if (options.filter && !options.filter.Run(entry.path)) {
    VLOG(1) << "Skipped ZIP entry " << RedactPath(entry.path);
    return true;
  }
  if (entry.is_directory) {
    if (directory_creator.Run(entry.path)) return true;
    LOG(ERROR) << "Cannot create directory " << RedactPath(entry.path);
    return false;
  }
  const std::unique_ptr<EntryWriter> writer = writer_factory.Run(entry.path);
  // A null writer from the factory falls through to the same error as a failed extraction.
  if (writer) {
    const bool extracted =
        options.progress ? reader->ExtractCurrentEntryWithProgress(writer.get(), options.progress)
                         : reader->ExtractCurrentEntryToWriter(writer.get(), ZipReader::kNoLimit);
    if (extracted) return true;
  }
  LOG(ERROR) << "Cannot extract file " << RedactPath(entry.path) << " from ZIP";
  return false;
}

}  // namespace

bool UnzipFile(const base::FsPath& archive, const base::FsPath& destination,
               const UnzipOptions& options) {
  base::File file(archive, base::File::kFileOpenExisting | base::File::kFileRead);
  if (!file.IsValid()) {
    SYSTEM_LOG(ERROR) << "Cannot open " << RedactPath(archive) << ": "
                      << base::File::ErrorToString(file.error_details());
    return false;
  }
  // file lives until this call returns, so the handle stays open for the whole walk.
  return UnzipFromHandle(file.GetPlatformFile(),
                         base::BindRepeating(&MakePathEntryWriter, destination),
                         base::BindRepeating(&MakeEntryDirectory, destination), options);
}

bool UnzipFromHandle(HANDLE handle, const WriterFactory& writer_factory,
                     const DirectoryCreator& directory_creator, const UnzipOptions& options) {
  ZipReader reader;
  reader.SetEncoding(options.encoding);
  reader.SetPassword(options.password);
  if (!reader.OpenFromPlatformFile(handle, options.archive_start)) {
    LOG(ERROR) << "Cannot open ZIP from file handle " << handle;
    return false;
  }
  // Next returns null at the end of the archive or when reading fails; reader.ok() then tells the
  // two apart.
  while (const ZipEntry* entry = reader.Next()) {
    if (!UnpackEntry(&reader, *entry, writer_factory, directory_creator, options) &&
        !options.continue_on_error) {
      return false;
    }
  }
  return reader.ok();
}

std::unique_ptr<EntryWriter> MakePathEntryWriter(const base::FsPath& destination,
                                                 const base::FsPath& entry_path) {
  // For a destination D and entry a/b.txt, the writer targets D/a/b.txt; its file and folders
  // appear only once Prepare runs.
  return std::make_unique<PathEntryWriter>(destination.Append(entry_path));
}

bool MakeEntryDirectory(const base::FsPath& destination, const base::FsPath& entry_path) {
  const base::FsPath folder = destination.Append(entry_path);
  if (base::CreateDirectory(folder)) return true;
  SYSTEM_LOG(ERROR) << "Cannot create directory " << RedactPath(folder);
  return false;
}

}  // namespace zip
