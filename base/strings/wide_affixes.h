// Prefix and suffix tests of wide text.

#ifndef BASE_STRINGS_WIDE_AFFIXES_H_
#define BASE_STRINGS_WIDE_AFFIXES_H_

#include "base/strings/string_span.h"
#include "base/strings/string_util.h"

namespace base {

// True when `text` begins with `prefix`; kAsciiCaseInsensitive folds A to Z
// only. A mode value outside `CaseMode` yields false.
bool StartsWithWide(WideSpan text, WideSpan prefix, CaseMode mode);
// The same for a suffix.
bool EndsWithWide(WideSpan text, WideSpan suffix, CaseMode mode);

}  // namespace base

#endif  // BASE_STRINGS_WIDE_AFFIXES_H_
