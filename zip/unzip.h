// Unpacks a zip archive into a folder, or entry by entry through caller
// callbacks that decide where each entry goes.
//
//   zip::UnzipOptions options;
//   options.continue_on_error = true;
//   if (!zip::UnzipFile(archive, destination, options)) ...
//
// Every entry path is normalised by ZipReader::NormalizeEntryPath, so an
// entry can only land inside the destination; unsafe entries are refused.

#ifndef ZIP_UNZIP_H_
#define ZIP_UNZIP_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/files/fs_path.h"
#include "base/functional/callback.h"
#include "zip/entry_writer.h"
#include "zip/zip_reader.h"

namespace zip {

// Decides whether an entry (by its normalised path) is unpacked.
using UnzipFilterCallback = base::RepeatingCallback<bool(const base::FsPath&)>;
// Makes the writer of a file entry, or null to fail the entry.
using WriterFactory = base::RepeatingCallback<std::unique_ptr<EntryWriter>(const base::FsPath&)>;
// Makes the folder of a folder entry; false fails the entry.
using DirectoryCreator = base::RepeatingCallback<bool(const base::FsPath&)>;

struct UnzipOptions {
  // The code page of the entry names; empty means UTF-8.
  std::string encoding;
  // Null: every entry passes.
  UnzipFilterCallback filter;
  // Null: no progress reports.
  ZipProgressCallback progress;
  // For encrypted entries.
  std::string password;
  // Go on after an entry fails. The result then says only whether the
  // archive itself could be read to its end.
  bool continue_on_error = false;
  // Where the archive begins in the file; it runs to the file's end. A
  // package's archive follows its signed header, and the offsets of zip64
  // end records count from the archive's first byte.
  uint64_t archive_start = 0;
};

// Unpacks the archive at `archive` into the folder `destination`, creating
// folders as needed and never replacing an existing file. Without
// `continue_on_error` the first failed entry ends the run with false,
// leaving the entries written so far.
bool UnzipFile(const base::FsPath& archive, const base::FsPath& destination,
               const UnzipOptions& options = {});

// Unpacks the archive in the open file `handle` (which stays the caller's),
// making folders with `directory_creator` and writing files through the
// writers of `writer_factory`, in archive order.
bool UnzipFromHandle(HANDLE handle, const WriterFactory& writer_factory,
                     const DirectoryCreator& directory_creator, const UnzipOptions& options = {});

// UnzipFile's writer factory: a PathEntryWriter for `destination` joined
// with `entry_path`.
std::unique_ptr<EntryWriter> MakePathEntryWriter(const base::FsPath& destination,
                                                 const base::FsPath& entry_path);

// UnzipFile's directory creator: makes `destination` joined with
// `entry_path`, with any missing parents.
bool MakeEntryDirectory(const base::FsPath& destination, const base::FsPath& entry_path);

}  // namespace zip

#endif  // ZIP_UNZIP_H_
