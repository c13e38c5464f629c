/*
 * Checks the UTF-8 and UTF-16 conversions, above all how ill-formed input is replaced: each
 * maximal ill-formed UTF-8 subpart and each unpaired surrogate becomes one U+FFFD, and the bool
 * results report well-formedness. Other tests cross the ASCII fast paths at long lengths,
 * round-trip every BMP scalar, and check the index that DecodeUtf8CodePoint leaves behind.
 */
#include "base/strings/utf_string_conversions.h"

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// One UTF-8 input, its expected UTF-16 form and whether the input is well-formed.
struct Utf8Case {
  std::string utf8;
  std::wstring wide;
  bool well_formed;
};

TEST(Utf8ToWideTest, ConvertsAndReplacesMaximalSubparts) {
  const Utf8Case cases[] = {
      {"", L"", true},
      {"plain ascii", L"plain ascii", true},
      {"\xC3\xA9t\xC3\xA9", L"\u00e9t\u00e9", true},
      {"\xE2\x82\xAC", L"\u20ac", true},
      {"\xEF\xBF\xBF", L"\uffff", true},
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00", true},
      {"\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF", true},
      // C0 can never lead; 80 is a lone trail.
      {"a\xC0\x80"
       "b",
       L"a\xFFFD\xFFFD"
       "b",
       false},
      // A sequence cut by the end of input is one subpart.
      {"\xE2\x82", L"\xFFFD", false},
      {"x\xF0\x9F\x98", L"x\xFFFD", false},
      // An encoded surrogate: ED takes only 80-9F, so each byte is a subpart.
      {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD", false},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD", false},
      // Overlong three- and four-byte forms.
      {"\xE0\x9F\xBF", L"\xFFFD\xFFFD\xFFFD", false},
      {"\xF0\x8F\xBF\xBF", L"\xFFFD\xFFFD\xFFFD\xFFFD", false},
      // A broken sequence does not swallow the ASCII byte that broke it.
      {"\xE2\x82"
       "A",
       L"\xFFFD"
       "A",
       false},
      {"\xF5\xFF", L"\xFFFD\xFFFD", false},
  };
  for (const Utf8Case& c : cases) {
    // Starting from non-empty text shows that the conversion replaces output rather than appending
    // to it.
    std::wstring output = L"stale";
    EXPECT_EQ(Utf8ToWide(c.utf8.data(), c.utf8.size(), &output), c.well_formed) << c.utf8;
    EXPECT_EQ(output, c.wide) << c.utf8;
    // The span overload must give the same text, discarding the flag.
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
  }
}

TEST(Utf8ToWideTest, LongInputsCrossTheBlockPaths) {
  // Long enough for the 128-byte ASCII blocks and the 16-byte widening; the
  // non-ASCII byte sits at each position in turn.
  const std::string ascii(300, 'q');
  EXPECT_EQ(Utf8ToWide(ascii), std::wstring(300, L'q'));
  // Positions on both sides of the 8-byte word and 128-byte block boundaries.
  for (size_t at : {0u, 7u, 8u, 127u, 128u, 135u, 299u}) {
    std::string text = ascii;
    // A lone trail byte is its own ill-formed subpart, so exactly one unit changes to U+FFFD.
    text[at] = '\x80';
    std::wstring expected(300, L'q');
    expected[at] = 0xFFFD;
    std::wstring output;
    EXPECT_FALSE(Utf8ToWide(text.data(), text.size(), &output)) << at;
    EXPECT_EQ(output, expected) << at;
  }
}

struct WideCase {
  std::wstring wide;
  std::string utf8;
};

TEST(WideToUtf8Test, ConvertsAndReplacesUnpairedSurrogates) {
  const WideCase cases[] = {
      {L"", ""},
      {L"abc", "abc"},
      {L"\u00e9\u0800\uffff", "\xC3\xA9\xE0\xA0\x80\xEF\xBF\xBF"},
      {L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {L"\xD800", "\xEF\xBF\xBD"},
      {L"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {L"\xD800"
       "a",
       "\xEF\xBF\xBD"
       "a"},
      {L"\xD800\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const WideCase& c : cases) EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
}

// Every BMP scalar from U+0001 except the surrogate range, plus the pairs for U+10000 and
// U+10FFFF, must survive WideToUtf8 then Utf8ToWide unchanged.
TEST(WideToUtf8Test, RoundTripsEveryBmpScalarAndAstralSample) {
  std::wstring wide;
  for (uint32_t unit = 1; unit < 0x10000; ++unit) {
    if (unit < 0xD800 || unit > 0xDFFF) wide.push_back(static_cast<wchar_t>(unit));
  }
  wide += L"\xD800\xDC00\xDBFF\xDFFF";
  std::wstring back;
  EXPECT_TRUE(Utf8ToWide(WideToUtf8(wide).data(), WideToUtf8(wide).size(), &back));
  EXPECT_EQ(back, wide);
}

TEST(WideToAsciiTest, KeepsLowBytesOrRefusesNonAscii) {
  EXPECT_EQ(WideToAscii(L"abc"), "abc");
  EXPECT_EQ(WideToAsciiIfAscii(L"abc"), "abc");
  EXPECT_EQ(WideToAsciiIfAscii(L"ab\u00e9"), "");
  EXPECT_EQ(WideToAsciiIfAscii(L""), "");
  // Forty units run the 16-unit narrowing loop twice and then an 8-unit tail.
  const std::wstring long_ascii(40, L'z');
  EXPECT_EQ(WideToAscii(long_ascii), std::string(40, 'z'));
}

TEST(DecodeUtf8CodePointTest, ReportsValueAndLastByte) {
  // last is the index of the last byte consumed: E2 82 followed by z stops at 1, leaving z unread,
  // and ED A0 stops at 0 because ED takes only 80 to 9F.
  struct Case {
    std::string bytes;
    uint64_t start;
    int32_t code_point;
    uint64_t last;
    bool valid;
  } const cases[] = {
      {"A", 0, 'A', 0, true},
      {"xy\xC3\xA9", 2, 0xE9, 3, true},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 3, true},
      {"\xE2\x82", 0, -1, 1, false},
      {"\xE2\x82z", 0, -1, 1, false},
      {"\x80", 0, -1, 0, false},
      {"\xED\xA0\x80", 0, -1, 0, false},
  };
  for (const auto& c : cases) {
    uint64_t index = c.start;
    int32_t code_point = 0;
    EXPECT_EQ(DecodeUtf8CodePoint(c.bytes.data(), c.bytes.size(), &index, &code_point), c.valid);
    EXPECT_EQ(code_point, c.code_point);
    EXPECT_EQ(index, c.last);
  }
}

TEST(DecodeUtf8CodePointTest, IndexPastTheEndTraps) {
  uint64_t index = 1;
  int32_t code_point;
  // index 1 equals the length 1, so the CHECK in DecodeUtf8CodePoint fails.
  EXPECT_TRAP(DecodeUtf8CodePoint("a", 1, &index, &code_point));
}

// 0x7FF, 0xFFFF and 0x10FFFF are the largest values of the 2, 3 and 4 byte forms.
TEST(AppendUtf8CodePointTest, AppendsEachLength) {
  std::string out = ">";
  EXPECT_EQ(AppendUtf8CodePoint(0x41, &out), 1u);
  EXPECT_EQ(AppendUtf8CodePoint(0x7FF, &out), 2u);
  EXPECT_EQ(AppendUtf8CodePoint(0xFFFF, &out), 3u);
  EXPECT_EQ(AppendUtf8CodePoint(0x10FFFF, &out), 4u);
  EXPECT_EQ(out, ">A\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF");
}

TEST(AppendUtf8CodePointTest, NonScalarValuesBecomeReplacement) {
  std::string out;
  EXPECT_EQ(AppendUtf8CodePoint(0xD800, &out), 3u);
  // A surrogate and a value past U+10FFFF both become U+FFFD, which takes three bytes.
  EXPECT_EQ(AppendUtf8CodePoint(0x110000, &out), 3u);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace base
