/*
 * Unit tests for the bounded text helpers: byte fill and copy, length, copy and append limited by
 * a capacity in units, ASCII-only case-insensitive affix and substring search, file-name lookup
 * and upper-case hex output. Most tests run tables of cases, and the Buffer helper puts a marker
 * unit just past the capacity so that any write beyond the bound shows.
 */
#include "bootpack/bounded_text.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace bootpack {
namespace {

// A buffer of `capacity` units holding `text`, filled past its terminator
// with a marker so that writes beyond it show.
struct Buffer {
  // The string holds capacity + 1 units of '#', so units[capacity] is the first unit a function
  // under test must leave alone; the text and its terminator must fit in those capacity + 1 units.
  Buffer(size_t capacity, const wchar_t* text) : units(capacity + 1, L'#') {
    std::wmemcpy(units.data(), text, std::wcslen(text) + 1);
  }
  wchar_t* data() { return units.data(); }
  std::wstring text() const { return std::wstring(units.data()); }
  std::wstring units;
};

TEST(BoundedTextTest, FillBytesSetsExactlyTheGivenRange) {
  unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  FillBytes(bytes + 2, 0xAB, 4);
  const unsigned char expected[8] = {1, 2, 0xAB, 0xAB, 0xAB, 0xAB, 7, 8};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof(bytes)));
  // A zero count writes nothing, so bytes[0] keeps its old value 1.
  FillBytes(bytes, 0, 0);
  EXPECT_EQ(1, bytes[0]);
}

TEST(BoundedTextTest, CopyBytesCopiesExactlyTheGivenRange) {
  const char source[] = "abcdef";
  char dest[] = "xxxxxx";
  CopyBytes(dest + 1, source, 3);
  EXPECT_STREQ("xabcxx", dest);
}

TEST(BoundedTextTest, BoundedStrLen) {
  struct Case {
    const wchar_t* text;
    size_t capacity;
    size_t expected;
  } cases[] = {
      {nullptr, 10, 0}, {L"abc", 0, 0}, {L"abc", 1, 0},   {L"abc", 2, 1},
      {L"abc", 3, 2},   {L"abc", 4, 3}, {L"abc", 100, 3}, {L"", 100, 0},
  };
  // The expected length never exceeds capacity minus one: "abc" with capacity 3 gives 2 and with
  // capacity 1 gives 0. Capacity 0 and a null text both give 0.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, BoundedStrLen(c.text, c.capacity))
        << (c.text ? c.text : L"(null)") << " capacity " << c.capacity;
  }
}

TEST(BoundedTextTest, BoundedStrCopy) {
  struct Case {
    size_t capacity;
    const wchar_t* source;
    bool result;
    const wchar_t* text;
  } cases[] = {
      {8, L"abc", true, L"abc"}, {4, L"abc", true, L"abc"}, {3, L"abc", false, L""},
      {1, L"", true, L""},       {1, L"a", false, L""},     {8, nullptr, false, L""},
  };
  // A copy succeeds only when the source and its terminator fit: "abc" needs 4 units, so capacity
  // 3 fails and leaves an empty string. A null source also fails.
  for (const Case& c : cases) {
    // Old contents without a terminator, so that a stale unit would show.
    Buffer buffer(c.capacity, L"");
    std::fill(buffer.units.begin(), buffer.units.begin() + c.capacity, L'o');
    EXPECT_EQ(c.result, BoundedStrCopy(buffer.data(), c.capacity, c.source))
        << c.capacity << " " << (c.source ? c.source : L"(null)");
    // Only as many units as the expected text has are compared, and the next line checks that a
    // terminator follows them. On failure the expected text is empty, so only a terminator at the
    // start is checked.
    EXPECT_EQ(c.text, std::wstring(buffer.data(), std::wcslen(c.text)));
    EXPECT_EQ(L'\0', buffer.units[std::wcslen(c.text)]);
    // Nothing is written past the capacity.
    EXPECT_EQ(L'#', buffer.units[c.capacity]);
  }
  EXPECT_FALSE(BoundedStrCopy(nullptr, 4, L"a"));
  wchar_t untouched = L'u';
  // With zero capacity the copy fails and does not write even the first unit.
  EXPECT_FALSE(BoundedStrCopy(&untouched, 0, L"a"));
  EXPECT_EQ(L'u', untouched);
}

TEST(BoundedTextTest, BoundedStrAppend) {
  struct Case {
    const wchar_t* start;
    size_t capacity;
    const wchar_t* source;
    bool result;
    const wchar_t* text;
  } cases[] = {
      {L"ab", 8, L"cd", true, L"abcd"},  {L"ab", 5, L"cd", true, L"abcd"},
      {L"ab", 4, L"cd", false, L"ab"},   {L"ab", 3, L"", true, L"ab"},
      {L"", 3, L"ab", true, L"ab"},      {L"", 2, L"ab", false, L""},
      {L"ab", 8, nullptr, false, L"ab"},
  };
  // An append needs room for the start, the source and one terminator: "ab" + "cd" takes 5 units,
  // so capacity 5 passes and 4 fails.
  for (const Case& c : cases) {
    Buffer buffer(c.capacity, c.start);
    // Every unit is saved, including the stale ones past the terminator and the marker, so that a
    // failed append that touched any of them shows.
    const std::wstring before = buffer.units;
    EXPECT_EQ(c.result, BoundedStrAppend(buffer.data(), c.capacity, c.source))
        << c.start << " + " << (c.source ? c.source : L"(null)") << " in " << c.capacity;
    EXPECT_EQ(c.text, buffer.text());
    // A failed append leaves every unit as it was, past the terminator too.
    if (!c.result) {
      EXPECT_EQ(before, buffer.units);
    }
    EXPECT_EQ(L'#', buffer.units[c.capacity]);
  }
  EXPECT_FALSE(BoundedStrAppend(nullptr, 4, L"a"));
}

TEST(BoundedTextTest, EndsAndStartsWithNoCase) {
  struct Case {
    const wchar_t* text;
    const wchar_t* affix;
    bool ends;
    bool starts;
  } cases[] = {
      {L"x64-stable-full", L"-FULL", true, false},
      {L"x64-stable-FULL", L"-full", true, false},
      {L"Browser.packed.7z", L"BROWSER", false, true},
      {L"setup.ex_", L"SETUP", false, true},
      {L"abc", L"", true, true},
      {L"", L"", true, true},
      {L"ab", L"abc", false, false},
      {L"full", L"-full", false, false},
      // Only A to Z fold: an accented capital is not its small letter.
      {L"\u00C9t\u00C9", L"\u00E9", false, false},
      // '[' (0x5B) must not fold to '{' (0x7B), nor '@' to '`'.
      {L"[@", L"{`", false, false},
      {nullptr, L"a", false, false},
      {L"a", nullptr, false, false},
  };
  // Each pair is checked both ways. An empty affix matches any text, and a null on either side
  // matches nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(c.ends, EndsWithNoCase(c.text, c.affix))
        << (c.text ? c.text : L"(null)") << " / " << (c.affix ? c.affix : L"(null)");
    EXPECT_EQ(c.starts, StartsWithNoCase(c.text, c.affix))
        << (c.text ? c.text : L"(null)") << " / " << (c.affix ? c.affix : L"(null)");
  }
}

TEST(BoundedTextTest, FindNoCase) {
  const wchar_t haystack[] = L"\"C:\\Program Files\\Orvane\\12.0.6099.71\\Installer\\setup.exe\"";
  // The haystack begins with a quote, so "Program" starts at offset 4 and the version folder at
  // offset 25.
  EXPECT_EQ(haystack + 25, FindNoCase(haystack, L"12.0.6099.71"));
  EXPECT_EQ(haystack + 4, FindNoCase(haystack, L"PROGRAM"));
  EXPECT_EQ(nullptr, FindNoCase(haystack, L"12.0.6099.72"));
  // An empty or null needle returns the haystack itself.
  EXPECT_EQ(haystack, FindNoCase(haystack, L""));
  EXPECT_EQ(haystack, FindNoCase(haystack, nullptr));
  EXPECT_EQ(nullptr, FindNoCase(L"", L"a"));
  EXPECT_EQ(nullptr, FindNoCase(nullptr, L"a"));
  // A needle that runs past the end of the haystack does not match.
  EXPECT_EQ(nullptr, FindNoCase(L"setup.ex", L"setup.exe"));
}

TEST(BoundedTextTest, FindFileNamePart) {
  wchar_t path[] = L"C:\\Downloads\\bootpack.exe";
  // The result points just past the last backslash (offset 12, giving 13). With length 12 that
  // backslash falls outside the counted units, so the one at offset 2 is used and the result is 3.
  EXPECT_EQ(path + 13, FindFileNamePart(path, std::wcslen(path)));
  // Only the first `length` units count.
  EXPECT_EQ(path + 3, FindFileNamePart(path, 12));
  wchar_t bare[] = L"bootpack.exe";
  EXPECT_EQ(bare, FindFileNamePart(bare, std::wcslen(bare)));
  wchar_t trailing[] = L"C:\\dir\\";
  // A trailing backslash gives a pointer to the terminator, at offset 7.
  EXPECT_EQ(trailing + 7, FindFileNamePart(trailing, std::wcslen(trailing)));
}

TEST(BoundedTextTest, BytesToUpperHex) {
  const uint8_t bytes[] = {0x00, 0x3F, 0x9A, 0xFF};
  wchar_t dest[9];
  // Each byte becomes two upper-case digits, high digit first: 0x9A gives "9A".
  ASSERT_TRUE(BytesToUpperHex(bytes, 4, dest, 9));
  EXPECT_STREQ(L"003F9AFF", dest);
  // Eight digits and a terminator need 9 units.
  wchar_t small[9] = L"untouch";
  EXPECT_FALSE(BytesToUpperHex(bytes, 4, small, 8));
  EXPECT_STREQ(L"untouch", small);
  wchar_t empty[1] = {L'x'};
  // Zero bytes need only the terminator, so one unit is enough.
  ASSERT_TRUE(BytesToUpperHex(bytes, 0, empty, 1));
  EXPECT_EQ(L'\0', empty[0]);
}

}  // namespace
}  // namespace bootpack
