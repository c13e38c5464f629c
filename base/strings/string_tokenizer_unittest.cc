/*
 * Checks how StringTokenizer splits text under its option flags, quote characters and whitespace
 * skipping, and how it reports offsets and restarts. Most tests drain a tokenizer through
 * AllTokens and compare the whole sequence with ElementsAre, using T for expected text tokens and
 * D for expected delimiter tokens.
 */
#include "base/strings/string_tokenizer.h"

#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One token as the tokenizer reported it; the defaulted equality lets ElementsAre compare text and
// kind together.
struct Token {
  std::string text;
  bool is_delimiter;
  bool operator==(const Token&) const = default;
};

// gtest uses this to print a Token in failure messages; the delim prefix keeps delimiter tokens
// apart from text tokens with the same characters.
void PrintTo(const Token& token, std::ostream* os) {
  *os << (token.is_delimiter ? "delim'" : "'") << token.text << "'";
}

// Takes the tokenizer by value, so it drains its own copy and the caller's tokenizer is not
// advanced.
std::vector<Token> AllTokens(StringTokenizer tokenizer) {
  std::vector<Token> tokens;
  while (tokenizer.GetNext()) {
    tokens.push_back({tokenizer.token().ToString(), tokenizer.token_is_delimiter()});
  }
  return tokens;
}

Token T(const char* text) { return {text, false}; }
Token D(const char* text) { return {text, true}; }

TEST(StringTokenizerTest, QuickFormSkipsEmptyTokens) {
  // Empty tokens before, between and after commas are dropped, while the space inside b c stays
  // because only the comma is a delimiter.
  EXPECT_THAT(AllTokens(StringTokenizer(",a,,b c,", ",")), ElementsAre(T("a"), T("b c")));
  EXPECT_THAT(AllTokens(StringTokenizer("", ",")), IsEmpty());
  EXPECT_THAT(AllTokens(StringTokenizer(",,,", ",")), IsEmpty());
  // With kSkipWhitespace, whitespace also ends a token and is dropped, so the tab and spaces split
  // a from b.
  EXPECT_THAT(AllTokens(StringTokenizer(" a\t b ,c", ",", StringTokenizer::kSkipWhitespace)),
              ElementsAre(T("a"), T("b"), T("c")));
}

TEST(StringTokenizerTest, QuotedFormKeepsQuotedDelimiters) {
  StringTokenizer tokenizer("a,\"b,c\",d", ",");
  tokenizer.set_quote_chars("\"");
  EXPECT_THAT(AllTokens(tokenizer), ElementsAre(T("a"), T("\"b,c\""), T("d")));
}

TEST(StringTokenizerTest, QuotedFormEscapesAndUnterminatedQuotes) {
  StringTokenizer escaped("'a\\',b',c", ",");
  escaped.set_quote_chars("'\"");
  // The backslash keeps the second single quote from closing the quote, so the comma after it is
  // still inside the token.
  EXPECT_THAT(AllTokens(escaped), ElementsAre(T("'a\\',b'"), T("c")));

  StringTokenizer other_quote("\"a'b\",c", ",");
  other_quote.set_quote_chars("'\"");
  EXPECT_THAT(AllTokens(other_quote), ElementsAre(T("\"a'b\""), T("c")));

  StringTokenizer open("x,'y,z", ",");
  open.set_quote_chars("'");
  // A quote that is never closed runs to the end of the input.
  EXPECT_THAT(AllTokens(open), ElementsAre(T("x"), T("'y,z")));
}

TEST(StringTokenizerTest, ReturnDelimitersAndEmptyTokens) {
  StringTokenizer delimiters("a,b;;c", ",;");
  delimiters.set_options(StringTokenizer::kReturnDelimiters);
  // Each delimiter comes back as its own token, so the two semicolons give two delimiter tokens
  // with no empty text token between them.
  EXPECT_THAT(AllTokens(delimiters), ElementsAre(T("a"), D(","), T("b"), D(";"), D(";"), T("c")));

  StringTokenizer empty("a,,b,", ",");
  empty.set_options(StringTokenizer::kReturnEmptyTokens);
  EXPECT_THAT(AllTokens(empty), ElementsAre(T("a"), T(""), T("b"), T("")));

  StringTokenizer both(",a", ",");
  both.set_options(StringTokenizer::kReturnDelimiters | StringTokenizer::kReturnEmptyTokens);
  // With both flags, the empty text before the leading comma comes first, then the comma itself.
  EXPECT_THAT(AllTokens(both), ElementsAre(T(""), D(","), T("a")));
}

TEST(StringTokenizerTest, QuotedFormSkipsWhitespaceBetweenTokens) {
  // Skipped whitespace separates tokens without being taken for a delimiter,
  // so no token is lost and no space comes back as a delimiter.
  StringTokenizer tokenizer(" a  b , \"c d\" ", ",", StringTokenizer::kSkipWhitespace);
  tokenizer.set_quote_chars("\"");
  tokenizer.set_options(StringTokenizer::kReturnDelimiters);
  EXPECT_THAT(AllTokens(tokenizer), ElementsAre(T("a"), T("b"), D(","), T("\"c d\"")));

  StringTokenizer empty("a b,,c", ",", StringTokenizer::kSkipWhitespace);
  empty.set_options(StringTokenizer::kReturnEmptyTokens);
  EXPECT_THAT(AllTokens(empty), ElementsAre(T("a"), T("b"), T(""), T("c")));
}

TEST(StringTokenizerTest, OffsetsAndReset) {
  StringTokenizer tokenizer("ab,cd", ",");
  ASSERT_TRUE(tokenizer.GetNext());
  ASSERT_TRUE(tokenizer.GetNext());
  // The second token cd starts at 3 and ends at 5, one past its last character.
  EXPECT_EQ(tokenizer.token_begin(), 3u);
  EXPECT_EQ(tokenizer.token_end(), 5u);
  EXPECT_FALSE(tokenizer.GetNext());
  tokenizer.Reset();
  ASSERT_TRUE(tokenizer.GetNext());
  EXPECT_EQ(tokenizer.token(), StringSpan("ab"));
}

}  // namespace
}  // namespace base
