// File-system paths held as wide (UTF-16) text.
//
// The operations here take a path apart by text rules alone; they never touch
// the file system. Both "\" and "/" separate components.

#ifndef BASE_FILES_FS_PATH_H_
#define BASE_FILES_FS_PATH_H_

#include <string>

#include "base/strings/string_span.h"

namespace base {

// A path as the wide text Windows takes.
class FsPath {
 public:
  FsPath() = default;
  explicit FsPath(WideSpan path) : path_(path.ToString()) {}

  const std::wstring& value() const { return path_; }
  bool empty() const { return path_.empty(); }

  // Whether `unit` separates components.
  static bool IsSeparator(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

  // The directory part: "C:\a\b" gives "C:\a", "C:\a" gives "C:\", "C:a"
  // gives "C:", "\\server" gives "\\"; a path with no directory part gives
  // ".".
  FsPath DirName() const;

  // The last component: "C:\a\b\" gives "b", "C:" gives an empty path, and a
  // lone root separator stays as it is.
  FsPath BaseName() const;

  // Removes trailing separators but keeps a root: "C:\\\" gives "C:\", "\\\"
  // gives "\", "a\\" gives "a", and a leading "\\" (a network path's start)
  // stays whole.
  void StripTrailingSeparators();

  friend bool operator==(const FsPath&, const FsPath&) = default;

 private:
  std::wstring path_;
};

}  // namespace base

#endif  // BASE_FILES_FS_PATH_H_
