// A fresh folder under the temporary folder for a test, removed with
// everything in it when the test ends; and two helpers that tests of files
// share.

#ifndef BASE_FILES_TEST_FOLDER_H_
#define BASE_FILES_TEST_FOLDER_H_

#include <windows.h>

#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file.h"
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

// `name` in the folder of the running test executable, where the test
// programs and fixtures are built.
inline FsPath BesideTestExecutable(const wchar_t* name) {
  wchar_t program[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  CHECK(length > 0 && length < MAX_PATH);
  return FsPath(WideSpan(program, length)).DirName().Append(WideSpan(name));
}

// The names of the entries of `folder` ("." and ".." left out), in the
// order the system lists them.
inline std::vector<std::wstring> FolderEntries(const FsPath& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW(folder.Append(L"*").value().c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return names;
}

// The whole content of the file at `path`; "<unreadable>" when it cannot be
// opened or read to the end. A file another process is renaming into place
// is open for deletion there until the rename's handle closes: it is read too.
inline std::string ReadFileToString(const FsPath& path) {
  File file(path, File::kFileOpenExisting | File::kFileRead | File::kFileShareDelete);
  const int64_t length = file.IsValid() ? file.GetLength() : -1;
  if (length < 0) return "<unreadable>";
  std::string data(static_cast<size_t>(length), '\0');
  int64_t done = 0;
  while (done < length) {
    const int32_t read =
        file.ReadAtCurrentPos(data.data() + done, static_cast<int32_t>(length - done));
    if (read <= 0) return "<unreadable>";
    done += read;
  }
  return data;
}

}  // namespace base::test

#endif  // BASE_FILES_TEST_FOLDER_H_
