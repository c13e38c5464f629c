// Splitting text into pieces and into key/value pairs.
//
// Pieces are spans into the caller's input, which must outlive them.

#ifndef BASE_STRINGS_STRING_SPLIT_H_
#define BASE_STRINGS_STRING_SPLIT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/strings/string_span.h"

namespace base {

// Whether each piece keeps its surrounding ASCII whitespace.
enum class PieceTrim : int32_t {
  kKeepPiece = 0,
  kTrimPiece = 1,
};

// Whether empty pieces (after trimming) are kept.
enum class PieceFilter : int32_t {
  kKeepEmpty = 0,
  kDropEmpty = 1,
};

// Splits `input` at every byte that belongs to `separators`. An empty input
// gives no pieces, whatever the options.
std::vector<StringSpan> SplitStringSpans(StringSpan input, StringSpan separators, PieceTrim trim,
                                         PieceFilter filter);

// Splits `input` at every occurrence of `delimiter`. An empty delimiter gives
// the whole input as the only piece, untrimmed and kept even when empty.
std::vector<StringSpan> SplitStringSpansBySubstring(StringSpan input, StringSpan delimiter,
                                                    PieceTrim trim, PieceFilter filter);

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Parses "key<kd>value<pd>key<kd>value..." into `*pairs` (replaced). Pieces
// are trimmed of ASCII whitespace and empty ones skipped. Returns false when
// any piece lacks a key delimiter or a value; such a piece still adds a pair
// (empty, or with its key only) and the others are parsed.
bool SplitStringIntoKeyValuePairs(StringSpan input, char key_delimiter, char pair_delimiter,
                                  StringPairs* pairs);

// As `SplitStringIntoKeyValuePairs`, with a pair delimiter of any length.
bool SplitStringIntoKeyValuePairsBySubstring(StringSpan input, char key_delimiter,
                                             StringSpan pair_delimiter, StringPairs* pairs);

}  // namespace base

#endif  // BASE_STRINGS_STRING_SPLIT_H_
