/*
 * Two writers for one extracted zip entry. HandleEntryWriter streams bytes into a base::File owned
 * by the caller and counts them. PathEntryWriter reuses that writing through its own owned_file_:
 * it adds file and folder creation in Prepare, and deletion in Abandon. Both truncate the file and
 * reset the count when abandoned, but only the path writer removes the file.
 */
#include "zip/entry_writer.h"

#include <utility>

#include "base/files/file_util.h"
#include "base/logging/logging.h"
#include "zip/redact_path.h"

namespace zip {

// A non-empty handle only warns, since the file belongs to the caller; the path writer refuses
// that case instead.
bool HandleEntryWriter::Prepare() {
  if (!file_->IsValid()) {
    LOG(ERROR) << "File is not valid";
    return false;
  }
  const int64_t length = file_->GetLength();
  if (length < 0) {
    SYSTEM_LOG(ERROR) << "Cannot get length of file handle " << file_->GetPlatformFile();
    return false;
  }
  LOG_IF(WARNING, length > 0) << "File handle " << file_->GetPlatformFile()
                              << " is not empty: Its length is " << length << " bytes";
  return true;
}

// Partial writes still count: if 6 bytes are asked for and 4 land, 4 is added and the call returns
// false. A result of zero or below adds nothing.
bool HandleEntryWriter::Write(const char* data, int32_t count) {
  const int32_t written = file_->WriteAtCurrentPos(data, count);
  if (written > 0) bytes_written_ += written;
  return written == count;
}

void HandleEntryWriter::SetModifiedTime(base::WallTime time) {
  file_->SetTimes(base::WallTime::Now(), time);
}

void HandleEntryWriter::Abandon() { ClearContent(); }

void HandleEntryWriter::ClearContent() {
  bytes_written_ = 0;
  file_->SetLength(0);
}

PathEntryWriter::PathEntryWriter(base::FsPath path)
    : HandleEntryWriter(&owned_file_), path_(std::move(path)) {}

bool PathEntryWriter::Prepare() {
  const base::FsPath folder = path_.DirName();
  if (!base::CreateDirectory(folder)) {
    SYSTEM_LOG(ERROR) << "Cannot create directory " << RedactPath(folder);
    return false;
  }
  // kFileCreateNew fails when the path already exists, so an existing file is never replaced.
  owned_file_.Initialize(path_, base::File::kFileCreateNew | base::File::kFileWrite);
  if (!owned_file_.IsValid()) {
    SYSTEM_LOG(ERROR) << "Cannot create file " << RedactPath(path_) << ": "
                      << base::File::ErrorToString(owned_file_.error_details());
    return false;
  }
  const int64_t length = owned_file_.GetLength();
  if (length < 0) {
    SYSTEM_LOG(ERROR) << "Cannot get length of file " << RedactPath(path_);
    return false;
  }
  if (length > 0) {
    LOG(ERROR) << "File " << RedactPath(path_) << " is not empty: Its length is " << length
               << " bytes";
    return false;
  }
  return true;
}

void PathEntryWriter::Abandon() {
  ClearContent();
  // Closing first keeps the writer's own handle from blocking the delete; a failed delete is only
  // logged.
  owned_file_.Close();
  if (!base::DeleteFile(path_)) {
    LOG(ERROR) << "Cannot delete partially extracted file " << RedactPath(path_);
  }
}

}  // namespace zip
