// A fresh folder under the temporary folder for a test, removed with
// everything in it when the test ends.

#ifndef BASE_FILES_TEST_FOLDER_H_
#define BASE_FILES_TEST_FOLDER_H_

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/files/fs_path.h"
#include "base/files/owned_temp_directory.h"

namespace base::test {

class TestFolder {
 public:
  TestFolder() {
    FsPath temp;
    CHECK(GetTempDir(&temp));
    CHECK(folder_.CreateUniqueTempDirUnderPath(temp));
  }

  const FsPath& path() const { return folder_.path(); }
  // `name` inside the folder.
  FsPath Child(const wchar_t* name) const { return path().Append(name); }

 private:
  OwnedTempDirectory folder_;
};

}  // namespace base::test

#endif  // BASE_FILES_TEST_FOLDER_H_
