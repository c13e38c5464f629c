// The path operations that only the host programs carry: splitting into
// components, the parent-reference guard of file opens, and UTF-8 output.

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "base/files/fs_path.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

bool IsAsciiLetter(wchar_t unit) {
  return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z');
}

bool StartsWithDriveLetter(const std::wstring& path) {
  return path.size() >= 2 && path[1] == L':' && IsAsciiLetter(path[0]);
}

wchar_t ToUpperAscii(wchar_t unit) { return unit >= L'a' && unit <= L'z' ? unit - 32 : unit; }

// Equal paths, a drive letter compared without regard to ASCII case.
bool PathsEqual(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  if (StartsWithDriveLetter(a) && StartsWithDriveLetter(b)) {
    return ToUpperAscii(a[0]) == ToUpperAscii(b[0]) && a.compare(1, a.npos, b, 1, b.npos) == 0;
  }
  return a == b;
}

bool OnlySeparators(const std::wstring& text) {
  return std::all_of(text.begin(), text.end(), FsPath::IsSeparator);
}

// A component the file system may read as the parent: only dots and
// whitespace, with two dots in a row.
bool IsParentLike(const std::wstring& component) {
  if (component.find(L"..") == std::wstring::npos) return false;
  return component.find_first_not_of(L". \t\r\n") == std::wstring::npos;
}

}  // namespace

std::vector<std::wstring> FsPath::GetComponents() const {
  std::vector<std::wstring> components;
  FsPath current = *this;
  FsPath base = current.BaseName();
  FsPath parent = current.DirName();
  while (!PathsEqual(parent.path_, current.path_)) {
    if (!OnlySeparators(base.path_)) components.push_back(base.path_);
    current = parent;
    base = current.BaseName();
    parent = current.DirName();
  }
  // `current` is the root (or "."): its own last component is the root
  // separator, and a drive letter comes before it.
  if (!base.empty() && base.path_ != L".") components.push_back(base.path_);
  if (StartsWithDriveLetter(parent.path_)) components.push_back(parent.path_.substr(0, 2));
  std::reverse(components.begin(), components.end());
  return components;
}

bool FsPath::ReferencesParent() const {
  if (path_.find(L"..") == std::wstring::npos) return false;
  const std::vector<std::wstring> components = GetComponents();
  return std::any_of(components.begin(), components.end(), IsParentLike);
}

FsPath FsPath::StripTrailingSeparatorsCopy() const {
  FsPath copy = *this;
  copy.StripTrailingSeparators();
  return copy;
}

void FsPath::AsUtf8(std::ostream& out) const { out << WideToUtf8(path_); }

}  // namespace base
