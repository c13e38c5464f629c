/*
 * Checks for a prefix or suffix by cutting the text to the affix's length and comparing the
 * slices, either exactly or with ASCII A to Z folded to lower case. A mode value outside the two
 * known ones compares as unequal.
 */
#include "base/strings/wide_affixes.h"

namespace base {
namespace {

wchar_t FoldAscii(wchar_t unit) { return unit >= L'A' && unit <= L'Z' ? unit + 32 : unit; }

bool EqualUnderMode(WideSpan a, WideSpan b, CaseMode mode) {
  switch (mode) {
    case CaseMode::kExact:
      return a == b;
    case CaseMode::kAsciiCaseInsensitive:
      // Both callers pass slices of equal size, so indexing `b` up to `a`'s size stays in range.
      for (uint64_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

bool StartsWithWide(WideSpan text, WideSpan prefix, CaseMode mode) {
  if (prefix.size() > text.size()) return false;
  return EqualUnderMode(text.substr(0, prefix.size()), prefix, mode);
}

bool EndsWithWide(WideSpan text, WideSpan suffix, CaseMode mode) {
  if (suffix.size() > text.size()) return false;
  return EqualUnderMode(text.substr(text.size() - suffix.size()), suffix, mode);
}

}  // namespace base
