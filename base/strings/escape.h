// Decoding of percent-escaped URL text.

#ifndef BASE_STRINGS_ESCAPE_H_
#define BASE_STRINGS_ESCAPE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/strings/string_span.h"

namespace base {

// What `UnescapePercentEncoding` may unescape (a bit set). 0 unescapes
// nothing; any other value unescapes URL-safe characters and valid non-ASCII
// code points, and the bits widen that set.
enum UnescapeRules : int32_t {
  kUnescapeNone = 0,
  kUnescapeBasic = 1,
  // The space.
  kUnescapeSpaces = 2,
  // "/" and backslash.
  kUnescapePathSeparators = 4,
  // Every other ASCII character above space.
  kUnescapeOtherSpecials = 8,
  // An unescaped "+" becomes a space.
  kUnescapePlusAsSpace = 16,
};

// One place where unescaping shortened the text: `source_length` characters
// at `source_offset` of the input became `output_length` characters.
struct UnescapeOffsetFix {
  uint64_t source_offset = 0;
  uint64_t source_length = 0;
  uint64_t output_length = 0;

  friend bool operator==(const UnescapeOffsetFix&, const UnescapeOffsetFix&) = default;
};

// Decodes "%XX" escapes of `text` as `rules` allow. Escapes that may not be
// decoded, and malformed ones, stay as they are. `adjustments`, when given,
// is cleared and then receives one entry per decoded byte.
std::string UnescapePercentEncoding(StringSpan text, int32_t rules,
                                    std::vector<UnescapeOffsetFix>* adjustments);

}  // namespace base

#endif  // BASE_STRINGS_ESCAPE_H_
