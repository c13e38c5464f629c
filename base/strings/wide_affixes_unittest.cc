/*
 * Checks both affix functions under the exact and ASCII-folding modes, including empty and
 * over-long affixes, non-ASCII letters and out-of-range mode values.
 */
#include "base/strings/wide_affixes.h"

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(WideAffixesTest, PrefixAndSuffixUnderEachMode) {
  constexpr CaseMode kExact = CaseMode::kExact;
  constexpr CaseMode kFold = CaseMode::kAsciiCaseInsensitive;
  EXPECT_TRUE(StartsWithWide(L"Program Files", L"Program", kExact));
  EXPECT_FALSE(StartsWithWide(L"Program Files", L"program", kExact));
  EXPECT_TRUE(StartsWithWide(L"Program Files", L"pROGRAM", kFold));
  // An empty prefix cuts an empty slice, which matches under either mode.
  EXPECT_TRUE(StartsWithWide(L"abc", L"", kExact));
  EXPECT_FALSE(StartsWithWide(L"ab", L"abc", kFold));
  EXPECT_TRUE(EndsWithWide(L"setup.EXE", L".exe", kFold));
  EXPECT_FALSE(EndsWithWide(L"setup.EXE", L".exe", kExact));
  EXPECT_TRUE(EndsWithWide(L"setup.exe", L"setup.exe", kExact));
  EXPECT_FALSE(EndsWithWide(L"exe", L".exe", kExact));
  // Only ASCII letters fold.
  EXPECT_FALSE(StartsWithWide(L"\u00C9t\u00E9", L"\u00E9", kFold));
  // U+00C9 matches itself unchanged, and 't' and 'T' both fold to 't', so the match holds.
  EXPECT_TRUE(StartsWithWide(L"\u00C9t\u00E9", L"\u00C9T", kFold));
  // Modes outside the two known ones never match.
  EXPECT_FALSE(StartsWithWide(L"abc", L"a", static_cast<CaseMode>(2)));
  EXPECT_FALSE(EndsWithWide(L"abc", L"c", static_cast<CaseMode>(-1)));
}

}  // namespace
}  // namespace base
