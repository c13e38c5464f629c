/*
 * Splits text at separator bytes or at a delimiter string, sending each piece through AddPiece for
 * optional whitespace trimming and empty dropping. Key/value parsing runs on top of the substring
 * split and copies keys and values into strings, while pieces stay views into the input.
 */
#include "base/strings/string_split.h"

#include "base/strings/string_util.h"

namespace base {
namespace {

// Trims and filters one piece and adds it when it stays.
void AddPiece(StringSpan piece, PieceTrim trim, PieceFilter filter,
              std::vector<StringSpan>* pieces) {
  if (trim == PieceTrim::kTrimPiece) piece = TrimCharsSpan(piece, kWhitespaceAscii, kTrimAll);
  if (filter == PieceFilter::kDropEmpty && piece.empty()) return;
  pieces->push_back(piece);
}

// Splits one "key<kd>value" piece into `*pair`; false when the key delimiter
// or the value is missing.
bool SplitKeyValue(StringSpan piece, char key_delimiter,
                   std::pair<std::string, std::string>* pair) {
  const StringSpan delimiter(&key_delimiter, 1);
  const uint64_t key_end = piece.FindFirstOf(delimiter);
  if (key_end == StringSpan::npos) return false;
  pair->first = piece.substr(0, key_end).ToString();
  // Starting at key_end skips repeated delimiters, so "b==2" gives value "2", while a later
  // delimiter stays in the value. When only delimiters follow, the key is already stored and false
  // is returned.
  const uint64_t value_begin = piece.FindFirstNotOf(delimiter, key_end);
  if (value_begin == StringSpan::npos) return false;
  pair->second = piece.substr(value_begin).ToString();
  return true;
}

}  // namespace

std::vector<StringSpan> SplitStringSpans(StringSpan input, StringSpan separators, PieceTrim trim,
                                         PieceFilter filter) {
  std::vector<StringSpan> pieces;
  if (input.empty()) return pieces;
  uint64_t start = 0;
  for (;;) {
    const uint64_t separator = input.FindFirstOf(separators, start);
    if (separator == StringSpan::npos) {
      AddPiece(input.substr(start), trim, filter, &pieces);
      return pieces;
    }
    AddPiece(input.substr(start, separator - start), trim, filter, &pieces);
    // start may reach the size; the search then gives npos, so "a," yields "a" and an empty last
    // piece.
    start = separator + 1;
  }
}

std::vector<StringSpan> SplitStringSpansBySubstring(StringSpan input, StringSpan delimiter,
                                                    PieceTrim trim, PieceFilter filter) {
  // Find returns begin for an empty delimiter, so the loop would never advance. The input comes
  // back whole instead, skipping AddPiece.
  if (delimiter.empty()) return {input};
  std::vector<StringSpan> pieces;
  uint64_t begin = 0;
  for (;;) {
    const uint64_t found = input.Find(delimiter, begin);
    if (found == StringSpan::npos) {
      AddPiece(input.substr(begin), trim, filter, &pieces);
      return pieces;
    }
    AddPiece(input.substr(begin, found - begin), trim, filter, &pieces);
    begin = found + delimiter.size();
  }
}

bool SplitStringIntoKeyValuePairs(StringSpan input, char key_delimiter, char pair_delimiter,
                                  StringPairs* pairs) {
  return SplitStringIntoKeyValuePairsBySubstring(input, key_delimiter,
                                                 StringSpan(&pair_delimiter, 1), pairs);
}

bool SplitStringIntoKeyValuePairsBySubstring(StringSpan input, char key_delimiter,
                                             StringSpan pair_delimiter, StringPairs* pairs) {
  pairs->clear();
  const std::vector<StringSpan> pieces = SplitStringSpansBySubstring(
      input, pair_delimiter, PieceTrim::kTrimPiece, PieceFilter::kDropEmpty);
  pairs->reserve(pieces.size());
  bool success = true;
  for (StringSpan piece : pieces) {
    // The pair exists before parsing, so a bad piece still leaves an empty or key-only entry, and
    // later pieces still get parsed.
    pairs->emplace_back();
    if (!SplitKeyValue(piece, key_delimiter, &pairs->back())) success = false;
  }
  return success;
}

}  // namespace base
