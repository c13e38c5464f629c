// Joining pieces of text into one string, growing the result once.

#ifndef BASE_STRINGS_STRING_JOIN_H_
#define BASE_STRINGS_STRING_JOIN_H_

#include <initializer_list>
#include <string>
#include <vector>

#include "base/strings/string_span.h"

namespace base {

// The pieces in order with `separator` between them; no pieces give the empty
// string.
std::string JoinStrings(const std::vector<std::string>& pieces, StringSpan separator);
std::string JoinStrings(const std::vector<StringSpan>& pieces, StringSpan separator);
std::string JoinStrings(std::initializer_list<StringSpan> pieces, StringSpan separator);

// Appends every piece in order to `*output`.
void AppendStrings(std::wstring* output, std::initializer_list<WideSpan> pieces);
void AppendStrings(std::wstring* output, const std::vector<WideSpan>& pieces);

// The pieces in order, with nothing between them. Carried only by the host
// programs (the `base_lifthost` library).
std::wstring ConcatWideStrings(const std::vector<WideSpan>& pieces);

}  // namespace base

#endif  // BASE_STRINGS_STRING_JOIN_H_
