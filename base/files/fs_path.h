// File-system paths held as wide (UTF-16) text.
//
// The operations here take a path apart by text rules alone; they never touch
// the file system. Both "\" and "/" separate components.

#ifndef BASE_FILES_FS_PATH_H_
#define BASE_FILES_FS_PATH_H_

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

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

  // This path and `component` joined by one separator: "C:\a\" + "x" gives
  // "C:\a\x", "C:" + "x" gives "C:x", "." + "x" gives "x", and an empty
  // component gives the path without trailing separators. Text from an
  // embedded NUL of the component on is dropped.
  FsPath Append(WideSpan component) const;
  FsPath Append(const FsPath& component) const { return Append(WideSpan(component.path_)); }

  // `Append` for a wide string.
  FsPath AppendString(const std::wstring& component) const { return Append(WideSpan(component)); }

  static FsPath FromString(WideSpan text) { return FsPath(text); }

  // The operations below are carried only by the host programs (lifthost,
  // toastgate): they are defined in the `base_lifthost` library.

  // Whether some component is made only of dots and whitespace (blank, tab,
  // CR, LF) and holds "..": "a\..\b", "a\.. \b" and "a\...\b" do, "a\..b"
  // does not. File opens refuse such paths.
  bool ReferencesParent() const;

  // The drive ("C:"), the root separator, then the names, in path order.
  std::vector<std::wstring> GetComponents() const;

  // A copy without trailing separators (a root keeps its separator).
  FsPath StripTrailingSeparatorsCopy() const;

  // Writes the path as UTF-8, for log lines.
  void AsUtf8(std::ostream& out) const;

  // The index in value() of the dot that starts the last component's final
  // extension, or -1: for an empty last component, "." and "..", and when
  // the last component has no dot. Dots of folder components never count.
  ptrdiff_t FinalExtensionSeparatorPosition() const;
  // The last component's text from that dot on: "x.tar.gz" gives ".gz",
  // "a." gives "."; empty without one.
  std::wstring FinalExtension() const;
  // The path without its final extension (and without trailing separators
  // when it had one); unchanged without one.
  FsPath RemoveFinalExtension() const;
  // The path with `extension` added, a dot put in front of it unless it has
  // one or the path ends in one: "a" + "txt" gives "a.txt", "a." + ".txt"
  // gives "a..txt". Unchanged for an empty extension or "."; empty when the
  // last component is empty, "." or "..". Trailing separators go first, so
  // the extension lands on the last component.
  FsPath AddExtension(WideSpan extension) const;
  // `Append` of ASCII text.
  FsPath AppendAscii(StringSpan component) const;
  // The path of a NUL-terminated text; empty for null.
  static FsPath FromWideCString(const wchar_t* text);

  friend bool operator==(const FsPath&, const FsPath&) = default;

 private:
  std::wstring path_;
};

}  // namespace base

#endif  // BASE_FILES_FS_PATH_H_
