/*
 * Tests the host number-text routines with tables of inputs, each giving the value written and the
 * result flag, plus fixed vectors for hex encoding and wide decimal text.
 */
#include "base/strings/number_text.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(NumberTextTest, StringToUint) {
  struct UintCase {
    const char* text;
    uint32_t value;
    bool valid;
  };
  const UintCase kCases[] = {
      {"0", 0, true},
      {"42", 42, true},
      {"+42", 42, true},
      {"4294967295", 4294967295u, true},
      {"4294967296", 4294967295u, false},
      {"99999999999", 4294967295u, false},
      {" 42", 42, false},
      {"\t\n42", 42, false},
      {"42x", 42, false},
      {"42 ", 42, false},
      {"-1", 0, false},
      {"-0", 0, false},
      {"++1", 0, false},
      {"+", 0, false},
      {"", 0, false},
      {"x", 0, false},
      {"0042", 42, true},
  };
  for (const UintCase& c : kCases) {
    SCOPED_TRACE(c.text);
    // Preset to 7 so each row shows that the output is overwritten, even on early rejection.
    uint32_t value = 7;
    EXPECT_EQ(StringToUint(c.text, &value), c.valid);
    EXPECT_EQ(value, c.value);
  }
}

TEST(NumberTextTest, HexStringToInt) {
  struct HexCase {
    const char* text;
    int32_t value;
    bool valid;
  };
  // "deadbeef" passes 0x7FFFFFFF only at its eighth digit and saturates; "-80000000" is the one
  // signed case that reaches INT32_MIN exactly.
  const HexCase kCases[] = {
      {"0x7fffffff", 2147483647, true},
      {"0X7FFFFFFF", 2147483647, true},
      {"7fffffff", 2147483647, true},
      {"80000000", 2147483647, false},
      {"-80000000", INT32_MIN, true},
      {"-0x80000001", INT32_MIN, false},
      {"+1aB", 0x1AB, true},
      {"-ff", -255, true},
      {"0x", 0, false},
      {"0x1", 1, true},
      {"1g", 1, false},
      {" 1f", 0x1F, false},
      {"-", 0, false},
      {"+", 0, false},
      {"", 0, false},
      {"deadbeef", 2147483647, false},
  };
  for (const HexCase& c : kCases) {
    SCOPED_TRACE(c.text);
    int32_t value = 7;
    EXPECT_EQ(HexStringToInt(c.text, &value), c.valid);
    EXPECT_EQ(value, c.value);
  }
}

TEST(NumberTextTest, HexEncodeIsUpperCaseHighHalfFirst) {
  // 0x7F and 0x80 straddle the sign bit, checking that bytes are read unsigned.
  const unsigned char kBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xAB, 0xFF};
  EXPECT_EQ(HexEncode(kBytes, sizeof(kBytes)), "00017F80ABFF");
  // A zero count gives the empty string without touching the bytes.
  EXPECT_EQ(HexEncode(kBytes, 0), "");
}

TEST(NumberTextTest, WideDecimalText) {
  EXPECT_EQ(IntToString16(0), L"0");
  EXPECT_EQ(IntToString16(-17), L"-17");
  EXPECT_EQ(IntToString16(INT32_MAX), L"2147483647");
  // INT32_MIN checks the 64-bit negation in IntToString16.
  EXPECT_EQ(IntToString16(INT32_MIN), L"-2147483648");
  EXPECT_EQ(IntToString16Pid(0), L"0");
  EXPECT_EQ(IntToString16Pid(4294967295u), L"4294967295");
}

}  // namespace
}  // namespace base
