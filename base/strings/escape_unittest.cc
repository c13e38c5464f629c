/*
 * Checks UnescapePercentEncoding against a table of inputs and rule masks, and checks the offset
 * fixes it records. Rows whose escape stays as written show bytes that a mask leaves encoded, and
 * malformed escapes such as "%G1" or a lone "%" pass through unchanged.
 */
#include "base/strings/escape.h"

#include "gtest/gtest.h"

namespace base {

// Found by gtest through argument-dependent lookup, so it lives in base.
void PrintTo(const UnescapeOffsetFix& fix, std::ostream* os) {
  *os << "{" << fix.source_offset << ", " << fix.source_length << ", " << fix.output_length << "}";
}

namespace {

// The rule mask most rows use; the table shows it decodes "/", "\" and "." yet keeps "%20"
// encoded.
constexpr int32_t kFeatureListRules = kUnescapePathSeparators | kUnescapeOtherSpecials;

TEST(UnescapePercentEncodingTest, Cases) {
  struct Case {
    const char* text;
    int32_t rules;
    std::string expected;
  } const cases[] = {
      {"%41", kFeatureListRules, "A"},
      {"%2F%5c", kFeatureListRules, "/\\"},
      {"%2E", kFeatureListRules, "."},
      {"%20", kFeatureListRules, "%20"},
      {"%E2%80%8E", kFeatureListRules, "%E2%80%8E"},
      {"%C3%A9", kFeatureListRules, "\xC3\xA9"},
      {"%FF", kFeatureListRules, "\xFF"},
      {"a%4", kFeatureListRules, "a%4"},
      {"%G1", kFeatureListRules, "%G1"},
      {"%", kFeatureListRules, "%"},
      {"%2E", kUnescapeBasic, "%2E"},
      {"%7E%7e", kUnescapeBasic, "~~"},
      {"%2F", kUnescapeBasic, "%2F"},
      {"%20", kUnescapeSpaces, " "},
      {"%00%1F", kUnescapeBasic | kUnescapeOtherSpecials | kUnescapeSpaces, "%00%1F"},
      {"a+b%2B", kUnescapePlusAsSpace, "a b%2B"},
      {"a+b%2B", kUnescapePlusAsSpace | kUnescapeOtherSpecials, "a b+"},
      {"%41", kUnescapeNone, "%41"},
      // A lead whose trail escapes do not follow decodes on its own.
      {"%E2%41", kUnescapeBasic,
       "\xE2"
       "A"},
      {"%C3", kUnescapeBasic, "\xC3"},
      // Four-byte sequence, allowed and blocked (U+1F510).
      {"%F0%9F%98%80", kUnescapeBasic, "\xF0\x9F\x98\x80"},
      {"%F0%9F%94%90", kUnescapeBasic, "%F0%9F%94%90"},
      {"%EF%BB%BF", kUnescapeBasic, "%EF%BB%BF"},
      {"%C2%A0x", kUnescapeBasic, "%C2%A0x"},
      {"%C2%A1", kUnescapeBasic, "\xC2\xA1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnescapePercentEncoding(c.text, c.rules, nullptr), c.expected)
        << c.text << " rules " << c.rules;
  }
}

TEST(UnescapePercentEncodingTest, RecordsAdjustments) {
  // Seeded with a stale entry: the equality check below shows that the call replaces the vector's
  // contents rather than appending to them.
  std::vector<UnescapeOffsetFix> fixes = {{9, 9, 9}};
  EXPECT_EQ(UnescapePercentEncoding("x%C3%A9y%41%20%FF", kFeatureListRules, &fixes),
            "x\xC3\xA9yA%20\xFF");
  // Each entry reads {source_offset, source_length, output_length}. "%C3" at 1 and "%A9" at 4 are
  // separate 3-to-1 fixes, then "%41" at 8 and "%FF" at 14 follow, while "%20" at 11, left
  // encoded, gets none.
  const std::vector<UnescapeOffsetFix> expected = {{1, 3, 1}, {4, 3, 1}, {8, 3, 1}, {14, 3, 1}};
  EXPECT_EQ(fixes, expected);

  EXPECT_EQ(UnescapePercentEncoding("%41", kUnescapeNone, &fixes), "%41");
  // With nothing decoded, the earlier entries are gone too.
  EXPECT_TRUE(fixes.empty());
}

}  // namespace
}  // namespace base
