/*
 * Checks the UUID layout on fixed bytes, where each field can be traced, and that generated texts
 * are well-formed version-4 UUIDs and all distinct.
 */
#include "base/random/uuid_text.h"

#include <cwctype>
#include <set>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// Whether `text` has the form xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in
// lower-case hexadecimal.
bool IsVersion4Text(const std::wstring& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != L'-') return false;
    } else if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) {
      return false;
    }
  }
  // Index 14 is the first digit of the third group and index 19 the first digit of the fourth.
  return text[14] == L'4' && std::wstring(L"89ab").find(text[19]) != std::wstring::npos;
}

TEST(UuidTextTest, BitsLandWhereTheLayoutPutsThem) {
  // A = 0x0807060504030201, B = 0x100F0E0D0C0B0A09.
  const uint8_t kCounting[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The third group is 0x201 plus 0x4000, giving 4201; the fourth is 0x100F masked to 14 bits plus
  // 0x8000, giving 900f.
  EXPECT_EQ(internal::UuidTextFromBytes(kCounting), L"08070605-0403-4201-900f-0e0d0c0b0a09");
  uint8_t all_ones[16];
  for (uint8_t& byte : all_ones) byte = 0xFF;
  // The version and variant bits are forced whatever the random bits.
  EXPECT_EQ(internal::UuidTextFromBytes(all_ones), L"ffffffff-ffff-4fff-bfff-ffffffffffff");
  const uint8_t kZero[16] = {};
  EXPECT_EQ(internal::UuidTextFromBytes(kZero), L"00000000-0000-4000-8000-000000000000");
}

TEST(UuidTextTest, FreshTextsAreVersion4AndDiffer) {
  std::set<std::wstring> seen;
  for (int i = 0; i < 64; ++i) {
    const std::wstring text = GenerateUuidText();
    EXPECT_TRUE(IsVersion4Text(text)) << text;
    seen.insert(text);
  }
  // The set holds each text once, so 64 entries means no two of the 64 texts matched.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace base
