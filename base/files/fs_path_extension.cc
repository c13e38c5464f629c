// Extensions of the last path component, and two ways to build paths; only
// the host programs carry them.

#include <cstddef>
#include <string>

#include "base/files/fs_path.h"

namespace base {
namespace {

bool IsDotOrDotDot(const std::wstring& component) {
  return component == L"." || component == L"..";
}

}  // namespace

ptrdiff_t FsPath::FinalExtensionSeparatorPosition() const {
  const FsPath base = BaseName();
  if (base.empty() || IsDotOrDotDot(base.path_)) return -1;
  // The last component ends where the trailing separators begin, so its
  // dot's index in the stripped text is its index in value() too.
  const std::wstring stripped = StripTrailingSeparatorsCopy().path_;
  const size_t dot = stripped.rfind(L'.');
  if (dot == std::wstring::npos) return -1;
  // A dot before the last component belongs to a folder.
  if (dot < stripped.size() - base.path_.size()) return -1;
  return static_cast<ptrdiff_t>(dot);
}

std::wstring FsPath::FinalExtension() const {
  const ptrdiff_t dot = FinalExtensionSeparatorPosition();
  if (dot < 0) return std::wstring();
  return StripTrailingSeparatorsCopy().path_.substr(static_cast<size_t>(dot));
}

FsPath FsPath::RemoveFinalExtension() const {
  const ptrdiff_t dot = FinalExtensionSeparatorPosition();
  if (dot < 0) return *this;
  return FsPath(WideSpan(path_.data(), static_cast<size_t>(dot)));
}

FsPath FsPath::AddExtension(WideSpan extension) const {
  const FsPath base = BaseName();
  if (base.empty() || IsDotOrDotDot(base.path_)) return FsPath();
  if (extension.empty() || extension == WideSpan(L".")) return *this;
  FsPath result = StripTrailingSeparatorsCopy();
  if (extension[0] != L'.' && result.path_.back() != L'.') result.path_ += L'.';
  result.path_.append(extension.data(), static_cast<size_t>(extension.size()));
  return result;
}

FsPath FsPath::AppendAscii(StringSpan component) const {
  // ASCII maps unit for unit.
  return Append(WideSpan(std::wstring(component.begin(), component.end())));
}

// static
FsPath FsPath::FromWideCString(const wchar_t* text) {
  return text == nullptr ? FsPath() : FsPath(WideSpan(text));
}

}  // namespace base
