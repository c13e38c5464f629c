/*
 * Keeps `path_` empty while nothing is owned. Creating or setting fails on an owner that already
 * holds a folder. Delete clears the path only after the recursive delete succeeds, while Take
 * clears it without touching the disk.
 */
#include "base/files/owned_temp_directory.h"

#include <utility>

#include "base/files/file_util.h"

namespace base {

OwnedTempDirectory::~OwnedTempDirectory() {
  if (IsValid()) Delete();
}

bool OwnedTempDirectory::CreateUniqueTempDirUnderPath(const FsPath& base) {
  if (IsValid() || !CreateDirectory(base)) return false;
  return CreateTemporaryDirInDir(base, L"scoped_dir", &path_);
}

bool OwnedTempDirectory::Set(const FsPath& path) {
  if (IsValid()) return false;
  if (!DirectoryExists(path) && !CreateDirectory(path)) return false;
  path_ = path;
  return true;
}

FsPath OwnedTempDirectory::Take() { return std::exchange(path_, FsPath()); }

bool OwnedTempDirectory::Delete() {
  if (!IsValid()) return false;
  if (!DeletePathRecursively(path_)) return false;
  path_ = FsPath();
  return true;
}

}  // namespace base
