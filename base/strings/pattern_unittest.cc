#include "base/strings/pattern.h"

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(MatchWildcardPatternTest, Cases) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  } const cases[] = {
      {"", "*", true},
      {"anything at all", "*", true},
      {"", "", true},
      {"a", "", false},
      {"", "a", false},
      {"ac", "a?c", true},
      {"abc", "a?c", true},
      {"abbc", "a?c", false},
      {"abbc", "a??c", true},
      {"abbbc", "a??c", false},
      {"abc", "abc", true},
      {"abC", "abc", false},
      {"xyz.log", "*.log", true},
      {"xyz.logs", "*.log", false},
      {"foo/bar/baz.cc", "foo*baz*", true},
      {"ab", "a*b*", true},
      // "?" after a "*" segment must not commit to the first "a".
      {"abac", "*a?c", true},
      {"aXbYc", "*a*b?c", true},
      {"*", "\\*", true},
      {"x", "\\*", false},
      {"?", "\\?", true},
      {"a\\b", "a\\\\b", true},
      // Characters are code points: "?" takes one whole UTF-8 sequence.
      {"\xC3\xA9", "?", true},
      {"x\xE2\x82\xAC", "x?", true},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", true},
      // Ill-formed bytes match no literal, but "?" and "*" skip them.
      {"\xFF", "\xFF", false},
      {"a\xFF"
       "b",
       "a?b", true},
      {"a\xE2\x82"
       "b",
       "a*b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchWildcardPattern(c.text, c.pattern), c.matches)
        << "text '" << c.text << "' pattern '" << c.pattern << "'";
  }
}

TEST(MatchWildcardPatternTest, ManyStarsStayFast) {
  // A backtracking matcher takes exponential time here.
  const std::string text(2000, 'a');
  EXPECT_FALSE(MatchWildcardPattern(text, "*a*a*a*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(MatchWildcardPattern(text, "*a*a*a*a*a*a*a*a*a*a*a*"));
}

}  // namespace
}  // namespace base
