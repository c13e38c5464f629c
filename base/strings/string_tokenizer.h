// Splitting narrow text into tokens at delimiter bytes, optionally keeping
// quoted runs (which may contain delimiters) together.
//
//   StringTokenizer t("a, b,\"c,d\"", ",");
//   t.set_quote_chars("\"");
//   t.set_whitespace_policy(StringTokenizer::kSkipWhitespace);
//   while (t.GetNext()) Use(t.token());  // "a", "b", "\"c,d\""

#ifndef BASE_STRINGS_STRING_TOKENIZER_H_
#define BASE_STRINGS_STRING_TOKENIZER_H_

#include <cstdint>
#include <string>

#include "base/strings/string_span.h"

namespace base {

class StringTokenizer {
 public:
  // Option bits.
  enum Options : int32_t {
    // Each delimiter byte is also returned, as a token of its own.
    kReturnDelimiters = 1,
    // Empty tokens between delimiters are returned too (quoted form only).
    kReturnEmptyTokens = 2,
  };

  enum WhitespacePolicy : int32_t {
    kIncludeWhitespace = 0,
    // ASCII whitespace separates tokens like a delimiter but is never
    // returned.
    kSkipWhitespace = 1,
  };

  // `input` must outlive the tokenizer.
  StringTokenizer(StringSpan input, StringSpan delimiters,
                  WhitespacePolicy policy = kIncludeWhitespace);

  StringTokenizer(const StringTokenizer&) = default;
  StringTokenizer& operator=(const StringTokenizer&) = default;

  void set_options(int32_t options) { options_ = options; }
  // Bytes that open and close a quoted run; backslash escapes inside one.
  void set_quote_chars(StringSpan quotes) { quotes_ = quotes.ToString(); }
  void set_whitespace_policy(WhitespacePolicy policy) { whitespace_policy_ = policy; }

  // Moves to the next token; false when the input is used up.
  bool GetNext();

  // Starts again at the beginning of the input.
  void Reset();

  // The current token, valid after `GetNext` returned true.
  StringSpan token() const;
  // Offsets of the current token within the input.
  uint64_t token_begin() const { return static_cast<uint64_t>(token_begin_ - start_); }
  uint64_t token_end() const { return static_cast<uint64_t>(token_end_ - start_); }
  // True when the current token is a single delimiter byte.
  bool token_is_delimiter() const { return token_is_delimiter_; }

 private:
  struct QuoteState {
    bool in_quote = false;
    bool in_escape = false;
    char quote_char = '\0';
  };

  bool QuickGetNext();
  bool FullGetNext();
  bool IsDelimiter(char c) const;
  bool IsQuote(char c) const;
  bool IsSkippedWhitespace(char c) const;
  // True when `c` continues the current token.
  bool AdvanceOne(QuoteState* state, char c) const;

  const char* start_;
  const char* token_begin_;
  const char* token_end_;
  const char* end_;
  std::string delimiters_;
  std::string quotes_;
  int32_t options_ = 0;
  bool token_is_delimiter_ = true;
  WhitespacePolicy whitespace_policy_;
};

}  // namespace base

#endif  // BASE_STRINGS_STRING_TOKENIZER_H_
