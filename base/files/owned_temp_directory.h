// The owner of a temporary folder: the folder and everything in it are
// deleted when the owner is destroyed.
//
//   OwnedTempDirectory work;
//   if (!work.CreateUniqueTempDirUnderPath(base)) return false;
//   Unpack(work.path());

#ifndef BASE_FILES_OWNED_TEMP_DIRECTORY_H_
#define BASE_FILES_OWNED_TEMP_DIRECTORY_H_

#include "base/files/fs_path.h"

namespace base {

// Empty, or owning one folder. Not thread-safe.
class OwnedTempDirectory {
 public:
  OwnedTempDirectory() = default;
  OwnedTempDirectory(const OwnedTempDirectory&) = delete;
  OwnedTempDirectory& operator=(const OwnedTempDirectory&) = delete;
  // Deletes the folder; a failure leaves it on disk.
  ~OwnedTempDirectory();

  // Creates `base` when needed and a new folder in it named "scoped_dir",
  // the process id, "_" and a random number. Fails on an owning owner.
  bool CreateUniqueTempDirUnderPath(const FsPath& base);
  // Takes `path`, creating the folder when it does not exist. Fails on an
  // owning owner, changing nothing.
  bool Set(const FsPath& path);
  // Hands the folder to the caller without deleting it.
  FsPath Take();
  // Deletes the folder recursively; on failure the owner keeps it. False
  // when it owns nothing.
  bool Delete();

  const FsPath& path() const { return path_; }
  bool IsValid() const { return !path_.empty(); }

 private:
  FsPath path_;
};

}  // namespace base

#endif  // BASE_FILES_OWNED_TEMP_DIRECTORY_H_
