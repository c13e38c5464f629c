/*
 * Implements DirectoryWalker over FindFirstFileExW and FindNextFileW, with one open search at a
 * time. When no search is open, Next pops the last pending folder and starts one; otherwise it
 * advances the current search. Each entry is filtered by IsWanted, and recursive walks push found
 * subfolders onto pending_, so folders are searched depth-first. find_data_ and has_find_data_
 * hold the current entry for GetInfo, and CloseSearch resets both the handle and that flag.
 */
#include <windows.h>

#include <shlwapi.h>

#include <utility>

#include "base/files/file_enumerator.h"
#include "base/location/code_location.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {

DirectoryWalker::DirectoryWalker(const FsPath& root, bool recursive, uint32_t file_types)
    : DirectoryWalker(root, recursive, file_types, L"*", kMatchOnly, kIgnoreErrors) {}

DirectoryWalker::DirectoryWalker(const FsPath& root, bool recursive, uint32_t file_types,
                                 const std::wstring& pattern)
    : DirectoryWalker(root, recursive, file_types, pattern, kMatchOnly, kIgnoreErrors) {}

DirectoryWalker::DirectoryWalker(const FsPath& root, bool recursive, uint32_t file_types,
                                 const std::wstring& pattern, uint32_t folder_search_policy,
                                 uint32_t error_policy)
    : root_(root),
      recursive_(recursive),
      file_types_((file_types & kNamesOnly) ? file_types | kFiles | kDirectories : file_types),
      pattern_(pattern),
      folder_search_policy_(folder_search_policy),
      error_policy_(error_policy) {
  // The root is the first pending folder, and the first Next opens its search.
  pending_.push_back(root);
}

DirectoryWalker::~DirectoryWalker() { CloseSearch(); }

void DirectoryWalker::CloseSearch() {
  if (find_handle_ != INVALID_HANDLE_VALUE) ::FindClose(find_handle_);
  find_handle_ = INVALID_HANDLE_VALUE;
  has_find_data_ = false;
}

FsPath DirectoryWalker::Next() {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  while (true) {
    if (find_handle_ == INVALID_HANDLE_VALUE) {
      if (pending_.empty()) return FsPath();
      root_ = std::move(pending_.back());
      pending_.pop_back();
      const FsPath search =
          root_.Append(folder_search_policy_ == kMatchOnly ? WideSpan(pattern_) : WideSpan(L"*"));
      find_handle_ = ::FindFirstFileExW(search.value().c_str(), FindExInfoBasic, &find_data_,
                                        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
      has_find_data_ = find_handle_ != INVALID_HANDLE_VALUE;
    } else {
      has_find_data_ = ::FindNextFileW(find_handle_, &find_data_) != 0;
      if (!has_find_data_) {
        // Closing must not lose the reason the search ended.
        const DWORD last_error = ::GetLastError();
        CloseSearch();
        ::SetLastError(last_error);
      }
    }

    if (!has_find_data_) {
      // The pattern chose the root's entries; the folders below are taken
      // whole.
      if (folder_search_policy_ == kMatchOnly) pattern_ = L"*";
      // This is the error from a failed FindFirstFileExW, or the one restored after CloseSearch.
      // ERROR_NO_MORE_FILES is the normal end and never stops the walk.
      const DWORD last_error = ::GetLastError();
      if (last_error != ERROR_NO_MORE_FILES && error_policy_ == kStopOnError) {
        error_ = File::OSErrorToFileError(last_error);
        return FsPath();
      }
      // Moves on to the next pending folder, or returns the empty path when none is left.
      continue;
    }

    const std::wstring name = find_data_.cFileName;
    if (name == L".") continue;
    if (name == L"..") {
      // Reported on request but never walked into: that would leave the
      // tree and never end.
      if ((file_types_ & kIncludeDotDot) && IsWanted(name)) return root_.Append(name);
      continue;
    }

    const FsPath path = root_.Append(name);
    const bool is_directory = FileInfo::IsDirectory(find_data_);
    // Subfolders are followed only when recursive. The separate attribute read skips reparse
    // points, and also any entry whose attributes cannot be read.
    if (recursive_ && is_directory) {
      const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        pending_.push_back(path);
      }
    }
    // A folder is pushed even when it is not reported itself, so its contents are still walked.
    if (IsWanted(name)) return path;
  }
}

bool DirectoryWalker::IsWanted(const std::wstring& name) const {
  const uint32_t kind = FileInfo::IsDirectory(find_data_) ? kDirectories : kFiles;
  // The kind check comes first. With kFiles (1) and a directory entry, 1 & 2 is 0, so the entry is
  // skipped.
  if (!(file_types_ & kind)) return false;
  switch (folder_search_policy_) {
    case kMatchOnly:
      return true;
    case kAll:
      // The wildcard is matched against the bare name, not the full path.
      return ::PathMatchSpecW(name.c_str(), pattern_.c_str()) != 0;
    default:
      return false;
  }
}

WIN32_FIND_DATAW DirectoryWalker::GetInfo() const {
  // Returns zeroed data when no entry is current, such as before the first Next or after the walk
  // ends.
  if (!has_find_data_) return WIN32_FIND_DATAW{};
  return find_data_;
}

}  // namespace base
