/*
 * Drives each search member through tables of text, set, start and expected result. The tables
 * cover empty text, empty sets and starts past the end. The file then checks whole-unit wide sets,
 * trapping on out-of-range access and streaming of embedded NULs.
 */
#include "base/strings/string_span.h"

#include <sstream>

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Lets rows write npos both as "not found" and as "search from the end".
constexpr uint64_t npos = StringSpan::npos;

struct SearchCase {
  const char* text;
  const char* set;
  uint64_t pos;
  uint64_t expected;
};

TEST(StringSpanTest, Find) {
  // An empty sub matches at any pos up to the length, 6 here, and gives npos past it. "aaab" /
  // "aab" needs a retry after the partial match at 0.
  const SearchCase cases[] = {
      {"abcabc", "bc", 0, 1},        {"abcabc", "bc", 2, 4},
      {"abcabc", "bc", 5, npos},     {"abcabc", "", 3, 3},
      {"abcabc", "", 6, 6},          {"abcabc", "", 7, npos},
      {"abc", "abcd", 0, npos},      {"", "", 0, 0},
      {"aaab", "aab", 0, 1},         {"abc", "c", 2, 2},
      {"abcabc", "abc", npos, npos},
  };
  for (const SearchCase& c : cases) {
    EXPECT_EQ(StringSpan(c.text).Find(c.set, c.pos), c.expected) << c.text << " / " << c.set;
  }
  EXPECT_EQ(WideSpan(L"x\u00e9y\u00e9").Find(L"\u00e9", 2), 3u);
}

TEST(StringSpanTest, FindFirstOf) {
  const SearchCase cases[] = {
      {"hello", "l", 0, 2},      {"hello", "ol", 0, 2},     {"hello", "ol", 4, 4},
      {"hello", "xyz", 0, npos}, {"hello", "", 0, npos},    {"", "a", 0, npos},
      {"hello", "h", 1, npos},   {"hello", "ho", 99, npos},
  };
  for (const SearchCase& c : cases) {
    EXPECT_EQ(StringSpan(c.text).FindFirstOf(c.set, c.pos), c.expected) << c.text << " / " << c.set;
  }
  // Bytes above 0x7F index the membership table without sign trouble.
  EXPECT_EQ(StringSpan("a\xff\x80").FindFirstOf("\x80\xfe"), 2u);
}

TEST(StringSpanTest, FindFirstNotOf) {
  const SearchCase cases[] = {
      {"  ab", " ", 0, 2},  {"  ab", " \t", 0, 2}, {"xxab", "x", 3, 3},    {"abc", "", 1, 1},
      {"abc", "", 3, npos}, {"aaa", "a", 0, npos}, {"aaa", "ab", 0, npos}, {"", "", 0, npos},
  };
  for (const SearchCase& c : cases) {
    EXPECT_EQ(StringSpan(c.text).FindFirstNotOf(c.set, c.pos), c.expected)
        << c.text << " / " << c.set;
  }
}

TEST(StringSpanTest, FindLastOf) {
  // From 99, "bc" clamps to index 5, which holds c; from 1, "c" sees only a and b, so the result
  // is npos.
  const SearchCase cases[] = {
      {"abcabc", "a", npos, 3}, {"abcabc", "ab", npos, 4},  {"abcabc", "ab", 3, 3},
      {"abcabc", "c", 1, npos}, {"abcabc", "", npos, npos}, {"", "a", npos, npos},
      {"abcabc", "a", 0, 0},    {"abcabc", "bc", 99, 5},
  };
  for (const SearchCase& c : cases) {
    EXPECT_EQ(StringSpan(c.text).FindLastOf(c.set, c.pos), c.expected) << c.text << " / " << c.set;
  }
}

TEST(StringSpanTest, FindLastNotOf) {
  const SearchCase cases[] = {
      {"ab  ", " ", npos, 1}, {"ab \t", " \t", npos, 1}, {"abxx", "x", 1, 1},  {"abc", "", npos, 2},
      {"abc", "", 1, 1},      {"aaa", "a", npos, npos},  {"", "", npos, npos}, {"xa", "x", 0, npos},
  };
  for (const SearchCase& c : cases) {
    EXPECT_EQ(StringSpan(c.text).FindLastNotOf(c.set, c.pos), c.expected)
        << c.text << " / " << c.set;
  }
}

TEST(StringSpanTest, WideSearchesCompareWholeUnits) {
  // U+0120 and U+0220 share their low byte with a space; wide sets must not
  // fold units to bytes.
  const WideSpan text(L"\u0120\u0220 x ");
  // Indexes 0 to 4 hold U+0120, U+0220, space, x and space; neither of the first two is a space,
  // so the result is 0.
  EXPECT_EQ(text.FindFirstNotOf(L" "), 0u);
  EXPECT_EQ(text.FindFirstNotOf(L" \u0120\u0220"), 3u);
  EXPECT_EQ(text.FindLastNotOf(L" "), 3u);
  // Scanning back from 4 passes the space and x and stops at U+0220 in index 1.
  EXPECT_EQ(text.FindLastNotOf(L" x"), 1u);
  EXPECT_EQ(text.FindFirstOf(L"x\u0220"), 1u);
  EXPECT_EQ(text.FindLastOf(L"\u0120"), 0u);
}

TEST(StringSpanTest, BoundsAreChecked) {
  const StringSpan text("abc");
  // A pos equal to the length gives an empty span; only one past it traps.
  EXPECT_EQ(text.substr(3).size(), 0u);
  EXPECT_TRAP(text.substr(4));
  EXPECT_TRAP(static_cast<void>(text[3]));
}

TEST(StringSpanTest, WriteSpanToStreamWritesEmbeddedNuls) {
  std::ostringstream stream;
  // The explicit length keeps the NUL inside the span instead of ending it.
  WriteSpanToStream(stream, StringSpan("a\0b", 3));
  EXPECT_EQ(stream.str(), std::string("a\0b", 3));
}

}  // namespace
}  // namespace base
