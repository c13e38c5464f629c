// Wildcard matching of UTF-8 text.

#ifndef BASE_STRINGS_PATTERN_H_
#define BASE_STRINGS_PATTERN_H_

#include "base/strings/string_span.h"

namespace base {

// True when the whole of `text` matches `pattern`. "*" matches any run of
// characters, each "?" zero or one character, and a backslash makes the next
// pattern character literal. Characters compare by code point, case-
// sensitively; ill-formed UTF-8 on either side matches nothing.
bool MatchWildcardPattern(StringSpan text, StringSpan pattern);

}  // namespace base

#endif  // BASE_STRINGS_PATTERN_H_
