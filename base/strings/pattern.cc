#include "base/strings/pattern.h"

#include <algorithm>
#include <vector>

#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

// One element of a parsed pattern.
struct PatternToken {
  enum Kind { kLiteral, kOptional, kAnyRun };
  Kind kind;
  // The literal's code point; -1 for an ill-formed one, which matches nothing.
  int32_t code_point;
};

// Decodes the character at `*index` and moves `*index` past it; -1 for an
// ill-formed subpart, which counts as one character.
int32_t NextCodePoint(StringSpan text, uint64_t* index) {
  int32_t code_point;
  DecodeUtf8CodePoint(text.data(), text.size(), index, &code_point);
  ++*index;
  return code_point;
}

std::vector<PatternToken> ParsePattern(StringSpan pattern) {
  std::vector<PatternToken> tokens;
  uint64_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '*') {
      tokens.push_back({PatternToken::kAnyRun, 0});
      ++i;
    } else if (c == '?') {
      tokens.push_back({PatternToken::kOptional, 0});
      ++i;
    } else {
      // A backslash makes the next character literal; a trailing one stands
      // for itself.
      if (c == '\\' && i + 1 < pattern.size()) ++i;
      tokens.push_back({PatternToken::kLiteral, NextCodePoint(pattern, &i)});
    }
  }
  return tokens;
}

// Adds the states reachable without consuming text: past "?" and "*".
void Close(const std::vector<PatternToken>& tokens, std::vector<char>* states) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    if ((*states)[i] && tokens[i].kind != PatternToken::kLiteral) (*states)[i + 1] = 1;
  }
}

}  // namespace

// Runs the pattern as a set of positions reached so far, so "?" and "*" never
// commit early: "*a?c" matches "abac" although the first "a" leads nowhere.
bool MatchWildcardPattern(StringSpan text, StringSpan pattern) {
  const std::vector<PatternToken> tokens = ParsePattern(pattern);
  std::vector<char> states(tokens.size() + 1, 0);
  std::vector<char> next(tokens.size() + 1, 0);
  states[0] = 1;
  Close(tokens, &states);
  uint64_t index = 0;
  while (index < text.size()) {
    const int32_t code_point = NextCodePoint(text, &index);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (!states[i]) continue;
      const PatternToken& token = tokens[i];
      if (token.kind == PatternToken::kAnyRun) next[i] = 1;
      if (token.kind != PatternToken::kLiteral ||
          (code_point >= 0 && token.code_point == code_point)) {
        next[i + 1] = 1;
        any = true;
      }
      any = any || next[i];
    }
    if (!any) return false;
    Close(tokens, &next);
    states.swap(next);
  }
  return states[tokens.size()] != 0;
}

}  // namespace base
