#include "base/files/fs_path.h"

#include <cstddef>

namespace base {
namespace {

// Sentinel for "no drive letter" in the index arithmetic below.
constexpr ptrdiff_t kNoDriveLetter = -1;

// The index of the drive letter's colon (1), or kNoDriveLetter.
ptrdiff_t FindDriveLetter(const std::wstring& path) {
  if (path.size() < 2 || path[1] != L':') return kNoDriveLetter;
  const wchar_t letter = path[0];
  const bool ascii_letter =
      (letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z');
  return ascii_letter ? 1 : kNoDriveLetter;
}

// Index of the last separator, or npos.
size_t FindLastSeparator(const std::wstring& path) { return path.find_last_of(L"\\/"); }

}  // namespace

void FsPath::StripTrailingSeparators() {
  // Everything up to the first possible root separator stays.
  const size_t start = FindDriveLetter(path_) == kNoDriveLetter ? 1 : 3;
  bool stripped_at_start_plus_two = false;
  while (path_.size() > start && IsSeparator(path_.back())) {
    const size_t length = path_.size();
    // Exactly two separators at the root are a network path's start: keep
    // them, unless they are what is left of a longer run.
    if (length == start + 1 && !stripped_at_start_plus_two && IsSeparator(path_[start - 1])) {
      return;
    }
    if (length == start + 2) stripped_at_start_plus_two = true;
    path_.pop_back();
  }
}

FsPath FsPath::DirName() const {
  FsPath dir = *this;
  dir.StripTrailingSeparators();
  std::wstring& path = dir.path_;

  const ptrdiff_t letter = FindDriveLetter(path);
  const size_t last_separator = FindLastSeparator(path);
  if (last_separator == std::wstring::npos) {
    // Only a drive letter (or nothing) remains.
    path.resize(static_cast<size_t>(letter + 1));
  } else if (last_separator == static_cast<size_t>(letter + 1)) {
    // The separator is the root: keep it.
    path.resize(static_cast<size_t>(letter + 2));
  } else if (last_separator == static_cast<size_t>(letter + 2) &&
             IsSeparator(path[static_cast<size_t>(letter + 1)])) {
    // A double separator at the root: keep both.
    path.resize(static_cast<size_t>(letter + 3));
  } else {
    path.resize(last_separator);
  }

  dir.StripTrailingSeparators();
  if (path.empty()) path = L".";
  return dir;
}

FsPath FsPath::BaseName() const {
  FsPath base = *this;
  base.StripTrailingSeparators();
  std::wstring& path = base.path_;

  if (FindDriveLetter(path) != kNoDriveLetter) path.erase(0, 2);

  const size_t last_separator = FindLastSeparator(path);
  if (last_separator != std::wstring::npos && last_separator + 1 != path.size()) {
    path.erase(0, last_separator + 1);
  }
  return base;
}

FsPath FsPath::Append(WideSpan component) const {
  const uint64_t nul = component.Find(WideSpan(L"\0", 1));
  if (nul != WideSpan::npos) component = component.substr(0, nul);
  if (path_ == L"." && !component.empty()) return FsPath(component);

  FsPath result = *this;
  result.StripTrailingSeparators();
  std::wstring& text = result.path_;
  const bool only_drive = text.size() == 2 && FindDriveLetter(text) != kNoDriveLetter;
  if (!component.empty() && !text.empty() && !IsSeparator(text.back()) && !only_drive) {
    text += L'\\';
  }
  text.append(component.data(), component.size());
  return result;
}

}  // namespace base
