/*
 * Tests the string_util functions against edge cases: every alignment and position of a non-ASCII
 * unit, letters next to the ASCII letter ranges, invalid case modes, trims that consume the whole
 * text, whitespace runs with line breaks, removal in place, and copies that are cut. Table-driven
 * tests stream the input with each failure.
 */
#include "base/strings/string_util.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(IsStringAsciiTest, FindsAHighByteAtEveryOffsetAndAlignment) {
  // Every alignment of the start and every position of the offending unit,
  // across the byte, word and 128-byte block paths.
  std::vector<char> bytes(400, 'a');
  std::vector<wchar_t> units(400, L'a');
  for (size_t start = 0; start < 8; ++start) {
    // The lengths sit on both sides of the 8-unit word and 128-byte block sizes, so every path of
    // IsAsciiImpl runs.
    for (size_t length : {0u, 1u, 7u, 8u, 9u, 127u, 128u, 129u, 300u}) {
      EXPECT_TRUE(IsStringAscii(StringSpan(bytes.data() + start, length)));
      EXPECT_TRUE(IsStringAscii(WideSpan(units.data() + start, length)));
      for (size_t at = 0; at < length; ++at) {
        bytes[start + at] = '\x80';
        EXPECT_FALSE(IsStringAscii(StringSpan(bytes.data() + start, length)))
            << start << " " << length << " " << at;
        // Restoring each unit keeps later iterations testing a single bad unit.
        bytes[start + at] = 'a';
        // A unit's high byte counts too, not only bit 7.
        units[start + at] = 0x0100;
        EXPECT_FALSE(IsStringAscii(WideSpan(units.data() + start, length)))
            << start << " " << length << " " << at;
        // 0x0080 is the smallest wide unit that is not ASCII.
        units[start + at] = 0x0080;
        EXPECT_FALSE(IsStringAscii(WideSpan(units.data() + start, length)));
        units[start + at] = L'a';
      }
    }
  }
  // 0x7F and control bytes are still ASCII.
  EXPECT_TRUE(IsStringAscii(StringSpan("\x7f\x01", 2)));
}

TEST(ToLowerAsciiTest, LowersOnlyAsciiLetters) {
  // @, [ and ` border the letter ranges and must stay unchanged, as must bytes at or above 0x80.
  EXPECT_EQ(ToLowerAscii("AbZ@[`\xC3\x89"), "abz@[`\xC3\x89");
  EXPECT_EQ(ToLowerAscii(""), "");
}

TEST(StartsEndsWithTest, Modes) {
  // Each row checks both StartsWith and EndsWith; an empty affix matches at either end, and
  // invalid mode values give false even then.
  struct Case {
    const char* text;
    const char* affix;
    CaseMode mode;
    bool starts;
    bool ends;
  } const cases[] = {
      {"Hello", "He", CaseMode::kExact, true, false},
      {"Hello", "he", CaseMode::kExact, false, false},
      {"Hello", "hE", CaseMode::kAsciiCaseInsensitive, true, false},
      {"Hello", "LO", CaseMode::kAsciiCaseInsensitive, false, true},
      {"Hello", "", CaseMode::kExact, true, true},
      {"Hello", "", CaseMode::kAsciiCaseInsensitive, true, true},
      {"Hi", "Hi!", CaseMode::kExact, false, false},
      {"Hello", "", static_cast<CaseMode>(2), false, false},
      {"Hello", "H", static_cast<CaseMode>(-1), false, false},
      // Folding is ASCII only: [ and { differ from each other by 0x20 too.
      {"[x", "{", CaseMode::kAsciiCaseInsensitive, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartsWith(c.text, c.affix, c.mode), c.starts) << c.text << " " << c.affix;
    EXPECT_EQ(EndsWith(c.text, c.affix, c.mode), c.ends) << c.text << " " << c.affix;
  }
}

TEST(TrimTest, TrimCharsSpanChoosesEnds) {
  const StringSpan text("xxabxcxx");
  EXPECT_EQ(TrimCharsSpan(text, "x", kTrimLeading), "abxcxx");
  EXPECT_EQ(TrimCharsSpan(text, "x", kTrimTrailing), "xxabxc");
  EXPECT_EQ(TrimCharsSpan(text, "x", kTrimAll), "abxc");
  EXPECT_EQ(TrimCharsSpan(text, "xa", kTrimAll), "bxc");
  // An empty set trims nothing.
  EXPECT_EQ(TrimCharsSpan(text, "", kTrimAll), text);
}

TEST(TrimTest, OnlySetMembersGiveEmptySpanAtTheEnd) {
  const StringSpan text("  \t ");
  for (TrimSides sides : {kTrimLeading, kTrimTrailing, kTrimAll}) {
    const StringSpan trimmed = TrimCharsSpan(text, kWhitespaceAscii, sides);
    EXPECT_TRUE(trimmed.empty());
    // The empty result still points one past the end of text rather than at nothing.
    EXPECT_EQ(trimmed.data(), text.data() + text.size());
  }
}

TEST(TrimTest, TrimWhitespaceWideUsesUnicodeWhitespace) {
  EXPECT_EQ(TrimWhitespaceWide(L"\u3000\u00a0 a b\u2029\x0085\t", kTrimAll), WideSpan(L"a b"));
  EXPECT_EQ(TrimWhitespaceWide(L"\u2000x\u200a", kTrimLeading), WideSpan(L"x\u200a"));
  // U+200B (zero width space) is not whitespace; U+0120 shares a low byte
  // with the space.
  EXPECT_EQ(TrimWhitespaceWide(L"\u200bx\u0120", kTrimAll), WideSpan(L"\u200bx\u0120"));
  // Text made only of whitespace trims to empty.
  EXPECT_TRUE(TrimWhitespaceWide(L"\u205f\u202f", kTrimAll).empty());
}

TEST(SqueezeWhitespaceAsciiTest, Cases) {
  struct Case {
    const char* text;
    bool drop_line_break_runs;
    const char* expected;
  } const cases[] = {
      {"  a \t b  ", false, "a b"},
      {"a \r\n b", true, "ab"},
      {"a \r\n b", false, "a b"},
      {"a\nb c", true, "ab c"},
      {"\n\na", true, "a"},
      {"a\n", true, "a"},
      {"", false, ""},
      {" \t\v\f ", false, ""},
      {"abc", true, "abc"},
  };
  // With drop_line_break_runs, a run containing CR or LF disappears entirely, so a, space, CR, LF,
  // space, b gives ab.
  for (const auto& c : cases) {
    EXPECT_EQ(SqueezeWhitespaceAscii(c.text, c.drop_line_break_runs), c.expected) << c.text;
  }
}

TEST(RemoveCharsTest, RemovesIntoOtherOrSameString) {
  std::wstring output = L"stale";
  EXPECT_TRUE(RemoveChars(L"a-b_c-", L"-_", &output));
  EXPECT_EQ(output, L"abc");

  std::wstring in_place = L"\u0100x\u0100y";
  // output aliases input, so RemoveChars compacts the string in place.
  EXPECT_TRUE(RemoveChars(in_place, L"\u0100", &in_place));
  EXPECT_EQ(in_place, L"xy");

  // Nothing removed gives false, yet output is still replaced by a copy of the input.
  EXPECT_FALSE(RemoveChars(L"abc", L"xyz", &output));
  EXPECT_EQ(output, L"abc");
  EXPECT_FALSE(RemoveChars(L"abc", L"", &output));
  EXPECT_EQ(output, L"abc");
}

TEST(CopyStringBoundedTest, CopiesCutsAndReportsSourceLength) {
  char dest[8];
  // The fill shows which bytes each call writes.
  std::memset(dest, '#', sizeof(dest));
  // A zero size writes nothing and still returns the source length.
  EXPECT_EQ(CopyStringBounded(dest, "abcdef", 0), 6u);
  EXPECT_EQ(dest[0], '#');

  EXPECT_EQ(CopyStringBounded(dest, "abcdef", 4), 6u);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(dest[4], '#');

  EXPECT_EQ(CopyStringBounded(dest, "abc", 4), 3u);
  EXPECT_STREQ(dest, "abc");
  // abcd needs five slots with its NUL, so it is cut; the result 4 equals dest_size and so signals
  // the cut.
  EXPECT_EQ(CopyStringBounded(dest, "abcd", 4), 4u);
  EXPECT_STREQ(dest, "abc");
  EXPECT_EQ(CopyStringBounded(dest, "", 8), 0u);
  EXPECT_STREQ(dest, "");

  wchar_t wide[3];
  // Four source units into three slots: two are kept and the third slot takes the NUL.
  EXPECT_EQ(CopyStringBounded(wide, L"\u00e9xyz", 3), 4u);
  EXPECT_EQ(std::wstring(wide), L"\u00e9x");
}

}  // namespace
}  // namespace base
