/*
 * Walks token_begin_ and token_end_ over the input, with token_is_delimiter_ recording whether the
 * last step read a token or stepped over a delimiter. Without quotes or options a quick scan skips
 * separators and takes the next run. Otherwise the full scan alternates between reading a token,
 * where quoted runs hide delimiters, and stepping over one delimiter.
 */
#include "base/strings/string_tokenizer.h"

#include "base/strings/string_util.h"

namespace base {

StringTokenizer::StringTokenizer(StringSpan input, StringSpan delimiters, WhitespacePolicy policy)
    : start_(input.data()),
      token_begin_(input.data()),
      token_end_(input.data()),
      end_(input.data() + input.size()),
      delimiters_(delimiters.ToString()),
      whitespace_policy_(policy) {}

bool StringTokenizer::GetNext() {
  // Only the full path handles quotes, empty tokens and returned delimiters.
  if (quotes_.empty() && options_ == 0) return QuickGetNext();
  return FullGetNext();
}

void StringTokenizer::Reset() {
  token_begin_ = start_;
  token_end_ = start_;
  token_is_delimiter_ = true;
}

StringSpan StringTokenizer::token() const {
  return StringSpan(token_begin_, static_cast<uint64_t>(token_end_ - token_begin_));
}

bool StringTokenizer::QuickGetNext() {
  token_is_delimiter_ = false;
  for (;;) {
    token_begin_ = token_end_;
    if (token_end_ == end_) {
      token_is_delimiter_ = true;
      return false;
    }
    ++token_end_;
    const char c = *token_begin_;
    // Leading separators are consumed one by one, so "a,,b" gives "a" then "b" with no empty
    // token.
    if (!IsDelimiter(c) && !IsSkippedWhitespace(c)) break;
  }
  while (token_end_ != end_ && !IsDelimiter(*token_end_) && !IsSkippedWhitespace(*token_end_)) {
    ++token_end_;
  }
  return true;
}

bool StringTokenizer::FullGetNext() {
  for (;;) {
    if (whitespace_policy_ == kSkipWhitespace) {
      while (token_end_ != end_ && IsSkippedWhitespace(*token_end_)) ++token_end_;
    }
    if (token_is_delimiter_) {
      // Scan a token.
      token_is_delimiter_ = false;
      token_begin_ = token_end_;
      QuoteState state;
      while (token_end_ != end_ && AdvanceOne(&state, *token_end_)) ++token_end_;
      // Example: "a,,b" with kReturnEmptyTokens. After "a" the first comma is stepped over, the
      // next scan stops at once on the second comma, and that empty token is returned. Without the
      // option the loop steps over that comma instead.
      if (token_begin_ != token_end_ || (options_ & kReturnEmptyTokens)) return true;
    }
    // Step over the delimiter that ended the token. When skipped whitespace
    // ended it instead, the next token starts right here.
    token_is_delimiter_ = true;
    token_begin_ = token_end_;
    if (token_end_ == end_) return false;
    if (!IsDelimiter(*token_end_)) continue;
    ++token_end_;
    if (options_ & kReturnDelimiters) return true;
  }
}

bool StringTokenizer::IsDelimiter(char c) const { return delimiters_.find(c) != std::string::npos; }

bool StringTokenizer::IsQuote(char c) const { return quotes_.find(c) != std::string::npos; }

bool StringTokenizer::IsSkippedWhitespace(char c) const {
  return whitespace_policy_ == kSkipWhitespace &&
         (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r');
}

bool StringTokenizer::AdvanceOne(QuoteState* state, char c) const {
  if (state->in_quote) {
    if (state->in_escape) {
      state->in_escape = false;
    } else if (c == '\\') {
      state->in_escape = true;
    } else if (c == state->quote_char) {
      state->in_quote = false;
    }
    return true;
  }
  if (IsDelimiter(c) || IsSkippedWhitespace(c)) return false;
  state->quote_char = c;
  state->in_quote = IsQuote(c);
  return true;
}

}  // namespace base
