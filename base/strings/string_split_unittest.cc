/*
 * Tests splitting at separator bytes and at substrings under each trim and filter choice, then
 * key/value parsing with good and bad pieces. Pieces are copied to strings so matchers can compare
 * them.
 */
#include "base/strings/string_split.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> ToStrings(const std::vector<StringSpan>& spans) {
  std::vector<std::string> strings;
  for (StringSpan span : spans) strings.push_back(span.ToString());
  return strings;
}

TEST(SplitStringSpansTest, EmptyInputGivesNoPieces) {
  EXPECT_THAT(SplitStringSpans("", ",", PieceTrim::kKeepPiece, PieceFilter::kKeepEmpty), IsEmpty());
}

TEST(SplitStringSpansTest, KeepsEmptyPiecesAtEveryPosition) {
  EXPECT_THAT(
      ToStrings(SplitStringSpans("a,,b", ",", PieceTrim::kKeepPiece, PieceFilter::kKeepEmpty)),
      ElementsAre("a", "", "b"));
  EXPECT_THAT(
      ToStrings(SplitStringSpans("a,", ",", PieceTrim::kKeepPiece, PieceFilter::kKeepEmpty)),
      ElementsAre("a", ""));
  // A lone separator yields the empty pieces before and after it.
  EXPECT_THAT(ToStrings(SplitStringSpans(",", ",", PieceTrim::kKeepPiece, PieceFilter::kKeepEmpty)),
              ElementsAre("", ""));
}

TEST(SplitStringSpansTest, AnySeparatorByteTrimAndDrop) {
  // Pieces are " a ", "b", " " and "c"; trimming empties the third, which is then dropped.
  EXPECT_THAT(ToStrings(SplitStringSpans(" a ;b, ,c", ",;", PieceTrim::kTrimPiece,
                                         PieceFilter::kDropEmpty)),
              ElementsAre("a", "b", "c"));
  EXPECT_THAT(ToStrings(SplitStringSpans(" a ;b, ,c", ",;", PieceTrim::kKeepPiece,
                                         PieceFilter::kDropEmpty)),
              ElementsAre(" a ", "b", " ", "c"));
  EXPECT_THAT(
      ToStrings(SplitStringSpans("abc", ",", PieceTrim::kKeepPiece, PieceFilter::kKeepEmpty)),
      ElementsAre("abc"));
}

TEST(SplitStringSpansTest, PiecesPointIntoTheInput) {
  const std::string input = "ab:cd";
  const auto pieces = SplitStringSpans(input, ":", PieceTrim::kKeepPiece, PieceFilter::kKeepEmpty);
  ASSERT_EQ(pieces.size(), 2u);
  // The second piece starts at offset 3 of the input's own buffer, so pieces are views rather than
  // copies.
  EXPECT_EQ(pieces[1].data(), input.data() + 3);
}

TEST(SplitStringSpansBySubstringTest, Cases) {
  // "----" is two delimiters in a row, leaving an empty piece between b and c.
  EXPECT_THAT(ToStrings(SplitStringSpansBySubstring("a--b----c", "--", PieceTrim::kKeepPiece,
                                                    PieceFilter::kKeepEmpty)),
              ElementsAre("a", "b", "", "c"));
  // The trailing "--" leaves an empty last piece, which is dropped after " a " and " b " are
  // trimmed.
  EXPECT_THAT(ToStrings(SplitStringSpansBySubstring(" a -- b --", "--", PieceTrim::kTrimPiece,
                                                    PieceFilter::kDropEmpty)),
              ElementsAre("a", "b"));
  // Unlike SplitStringSpans, empty input here gives one empty piece; the next check drops it.
  EXPECT_THAT(ToStrings(SplitStringSpansBySubstring("", "--", PieceTrim::kKeepPiece,
                                                    PieceFilter::kKeepEmpty)),
              ElementsAre(""));
  EXPECT_THAT(SplitStringSpansBySubstring("", "--", PieceTrim::kKeepPiece, PieceFilter::kDropEmpty),
              IsEmpty());
}

TEST(SplitStringSpansBySubstringTest, EmptyDelimiterReturnsInputUnchanged) {
  for (const char* input : {"", "  a b  "}) {
    // Neither trim nor drop applies with an empty delimiter, so both inputs return unchanged.
    EXPECT_THAT(ToStrings(SplitStringSpansBySubstring(input, "", PieceTrim::kTrimPiece,
                                                      PieceFilter::kDropEmpty)),
                ElementsAre(input));
  }
}

TEST(SplitStringIntoKeyValuePairsTest, ParsesAndReportsBadPieces) {
  // The stale entry checks that the output is replaced, not extended.
  StringPairs pairs = {{"stale", "stale"}};
  // Pieces trim to "a=1", "b==2" and "c". The doubled '=' collapses, and "c" has no '=', which
  // adds an empty pair and makes the call fail.
  EXPECT_FALSE(SplitStringIntoKeyValuePairs("a=1, b==2 ,c", '=', ',', &pairs));
  EXPECT_THAT(pairs, ElementsAre(std::pair<std::string, std::string>("a", "1"),
                                 std::pair<std::string, std::string>("b", "2"),
                                 std::pair<std::string, std::string>("", "")));

  // "k=" adds ("k", "") and fails, while "x=y" still parses.
  EXPECT_FALSE(SplitStringIntoKeyValuePairs("k=,x=y", '=', ',', &pairs));
  EXPECT_THAT(pairs, ElementsAre(std::pair<std::string, std::string>("k", ""),
                                 std::pair<std::string, std::string>("x", "y")));

  // Empty pieces are dropped, and only the first ':' splits, so "v=w" stays whole.
  EXPECT_TRUE(SplitStringIntoKeyValuePairs("k:v=w,,", ':', ',', &pairs));
  EXPECT_THAT(pairs, ElementsAre(std::pair<std::string, std::string>("k", "v=w")));

  EXPECT_TRUE(SplitStringIntoKeyValuePairs("", ':', ',', &pairs));
  EXPECT_THAT(pairs, IsEmpty());
}

TEST(SplitStringIntoKeyValuePairsTest, SubstringPairDelimiter) {
  StringPairs pairs;
  // With "&&" as the pair delimiter the comma is ordinary text in the second value.
  EXPECT_TRUE(SplitStringIntoKeyValuePairsBySubstring("a=1&&b=2,3", '=', "&&", &pairs));
  EXPECT_THAT(pairs, ElementsAre(std::pair<std::string, std::string>("a", "1"),
                                 std::pair<std::string, std::string>("b", "2,3")));
}

}  // namespace
}  // namespace base
