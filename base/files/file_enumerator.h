// Walks the entries of a folder, optionally with its subfolders.
//
//   DirectoryWalker walker(root, /*recursive=*/true, DirectoryWalker::kFiles, L"*.log");
//   for (FsPath path = walker.Next(); !path.empty(); path = walker.Next()) ...
//
// Folders are searched last in, first out. Links (reparse points) are
// reported as entries but never entered.

#ifndef BASE_FILES_FILE_ENUMERATOR_H_
#define BASE_FILES_FILE_ENUMERATOR_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/fs_path.h"

namespace base {

// Not thread-safe.
class DirectoryWalker {
 public:
  // Which entries `Next` reports.
  enum FileTypes : uint32_t {
    kFiles = 1,
    kDirectories = 2,
    // The ".." entry of every folder searched.
    kIncludeDotDot = 4,
    // Files and directories.
    kNamesOnly = 8,
  };

  // How the pattern selects entries.
  enum FolderSearchPolicy : uint32_t {
    // The pattern is the search's own filter in the root; the subfolders
    // found are searched whole.
    kMatchOnly = 0,
    // Every folder is searched whole and entries are matched by name.
    kAll = 1,
  };

  enum ErrorPolicy : uint32_t {
    // A folder that cannot be searched is skipped.
    kIgnoreErrors = 0,
    // The walk ends at the first such folder, and `error()` tells why.
    kStopOnError = 1,
  };

  // Info on one found entry.
  struct FileInfo {
    static bool IsDirectory(const WIN32_FIND_DATAW& data) {
      return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
  };

  DirectoryWalker(const FsPath& root, bool recursive, uint32_t file_types);
  DirectoryWalker(const FsPath& root, bool recursive, uint32_t file_types,
                  const std::wstring& pattern);
  DirectoryWalker(const FsPath& root, bool recursive, uint32_t file_types,
                  const std::wstring& pattern, uint32_t folder_search_policy,
                  uint32_t error_policy);
  DirectoryWalker(const DirectoryWalker&) = delete;
  DirectoryWalker& operator=(const DirectoryWalker&) = delete;
  ~DirectoryWalker();

  // The next entry's path (root joined with the name), or an empty path at
  // the end of the walk.
  FsPath Next();

  // The found data of the entry `Next` returned last; all zero when none is
  // current.
  WIN32_FIND_DATAW GetInfo() const;

  // FILE_OK, or why a walk under kStopOnError ended.
  File::Error error() const { return error_; }

 private:
  // Opens the search of the next pending folder; false when none is left.
  bool OpenNextFolder();
  void CloseSearch();
  // Whether the current entry is to be reported.
  bool IsWanted(const std::wstring& name) const;

  bool has_find_data_ = false;
  WIN32_FIND_DATAW find_data_ = {};
  HANDLE find_handle_ = INVALID_HANDLE_VALUE;
  FsPath root_;
  const bool recursive_;
  const uint32_t file_types_;
  std::wstring pattern_;
  const uint32_t folder_search_policy_;
  const uint32_t error_policy_;
  File::Error error_ = File::FILE_OK;
  // Folders still to search; the last one is searched next.
  std::vector<FsPath> pending_;
};

}  // namespace base

#endif  // BASE_FILES_FILE_ENUMERATOR_H_
