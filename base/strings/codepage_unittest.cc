/*
 * Tests conversion of several code pages and names, and how each policy treats bytes that cannot
 * be converted.
 */
#include "base/strings/codepage.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(CodepageTest, ConvertsLegacyCodePages) {
  struct CodepageCase {
    const char* name;
    StringSpan bytes;
    const wchar_t* expected;
  };
  // Both names of one code page, a lower-case name and an empty input are included; all must
  // convert under the strict policy.
  const CodepageCase kCases[] = {
      {"IBM437", "\x80\x81", L"\u00C7\u00FC"},
      {"cp437", "\x80\x81", L"\u00C7\u00FC"},
      {"Shift_JIS", "\x83\x65\x83\x58\x83\x67", L"\u30C6\u30B9\u30C8"},
      {"windows-1252", "\x80", L"\u20AC"},
      {"UTF-8", "a\xC3\xA9", L"a\u00E9"},
      {"utf-8", "", L""},
      {"GBK", "\xC4\xE3", L"\u4F60"},
  };
  for (const CodepageCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Output starts non-empty so each check shows it is replaced, not appended to.
    std::wstring output = L"old";
    EXPECT_TRUE(CodepageToWide(c.bytes, c.name, CodepageConversionPolicy::kFail, &output));
    EXPECT_EQ(output, c.expected);
  }
}

TEST(CodepageTest, PolicyDecidesWhatBecomesOfBadBytes) {
  // The literal is split so the hex escape does not take the following 'b' as another hex digit.
  const StringSpan kBad(
      "a\xFF"
      "b");
  std::wstring output = L"old";
  EXPECT_FALSE(CodepageToWide(kBad, "UTF-8", CodepageConversionPolicy::kFail, &output));
  // Failure clears the output, which held "old" before the call.
  EXPECT_EQ(output, L"");
  EXPECT_TRUE(CodepageToWide(kBad, "UTF-8", CodepageConversionPolicy::kSkip, &output));
  EXPECT_EQ(output, L"ab");
  EXPECT_TRUE(CodepageToWide(kBad, "UTF-8", CodepageConversionPolicy::kSubstitute, &output));
  EXPECT_EQ(output, L"a\uFFFDb");
  // ICU's own substitute callback writes U+001A for Shift_JIS; the policy
  // asks for U+FFFD.
  const StringSpan kIllegalTrail("x\x81\x20y");
  EXPECT_FALSE(
      CodepageToWide(kIllegalTrail, "Shift_JIS", CodepageConversionPolicy::kFail, &output));
  EXPECT_EQ(output, L"");
  EXPECT_TRUE(
      CodepageToWide(kIllegalTrail, "Shift_JIS", CodepageConversionPolicy::kSubstitute, &output));
  // The space after the bad lead byte survives as its own character under both the substitute and
  // skip policies.
  EXPECT_EQ(output, L"x\uFFFD y");
  EXPECT_TRUE(CodepageToWide(kIllegalTrail, "Shift_JIS", CodepageConversionPolicy::kSkip, &output));
  EXPECT_EQ(output, L"x y");
}

// An unknown name fails before any conversion, yet the output is still cleared.
TEST(CodepageTest, UnknownCodePageFailsWithEmptyOutput) {
  std::wstring output = L"old";
  EXPECT_FALSE(
      CodepageToWide("abc", "no-such-codepage", CodepageConversionPolicy::kSubstitute, &output));
  EXPECT_EQ(output, L"");
}

}  // namespace
}  // namespace base
