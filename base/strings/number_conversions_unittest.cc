/*
 * Tests the decimal conversions at their edges: integer limits of each width, the shortest double
 * text including where it switches to exponent form, empty text for non-finite values, round trips
 * through strtod, and StringToInt's result flag and written value for sign, whitespace, overflow
 * and trailing text.
 */
#include "base/strings/number_conversions.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(IntegerToStringTest, Limits) {
  EXPECT_EQ(IntToString(0), "0");
  EXPECT_EQ(IntToString(-7), "-7");
  // The minima exercise the unsigned negation path in the shared template.
  EXPECT_EQ(IntToString(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(IntToString(std::numeric_limits<int32_t>::max()), "2147483647");
  EXPECT_EQ(UintToString(4294967295u), "4294967295");
  EXPECT_EQ(Int64ToString(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Int64ToString(std::numeric_limits<int64_t>::max()), "9223372036854775807");
}

// Rows around 1e11/1e12 and 0.000001/1e-7 pin the bounds where decimal text gives way to exponent
// form.
TEST(DoubleToStringTest, ShortestForms) {
  struct Case {
    double value;
    const char* text;
  } const cases[] = {
      {0.5, "0.5"},
      {1e21, "1e+21"},
      {1e11, "100000000000"},
      {1e12, "1e+12"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123456789012.0, "123456789012"},
      {1234567890123.0, "1.234567890123e+12"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.2345678901234567e-100, "-1.2345678901234567e-100"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(DoubleToString(c.value), c.text) << c.text;
}

TEST(DoubleToStringTest, NonFiniteGivesEmpty) {
  EXPECT_EQ(DoubleToString(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(DoubleToString(std::numeric_limits<double>::infinity()), "");
  EXPECT_EQ(DoubleToString(-std::numeric_limits<double>::infinity()), "");
}

TEST(DoubleToStringTest, ReadsBackToTheSameValue) {
  for (double value :
       {1.0 / 3, 2.0 / 3 * 1e-5, std::numbers::pi * 1e200, 0.1 + 0.2, 9007199254740993.0}) {
    EXPECT_EQ(std::strtod(DoubleToString(value).c_str(), nullptr), value);
  }
}

TEST(StringToIntTest, Cases) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* text;
    int32_t value;
    bool ok;
  } const cases[] = {
      {"0", 0, true},
      {"2147483647", kMax, true},
      {"2147483648", kMax, false},
      {"99999999999", kMax, false},
      {"-2147483648", kMin, true},
      {"-2147483649", kMin, false},
      {"12x", 12, false},
      {" 12", 12, false},
      {"\t\n-3", -3, false},
      {"   ", 0, false},
      {"+5", 5, true},
      {"+-5", 0, false},
      {"-+5", 0, false},
      {"-", 0, false},
      {"+", 0, false},
      {"", 0, false},
      {"12 ", 12, false},
      {"007", 7, true},
  };
  for (const auto& c : cases) {
    // Preset to a value no case expects, so every path, including the early returns, is seen to
    // write the output.
    int32_t value = 12345;
    EXPECT_EQ(StringToInt(c.text, &value), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(value, c.value) << "'" << c.text << "'";
  }
}

TEST(StringToIntTest, StopsAtEmbeddedNul) {
  int32_t value = 0;
  // The explicit length 4 puts the NUL and "3" inside the span; the NUL is a non-digit, so parsing
  // stops with 12 and false.
  EXPECT_FALSE(StringToInt(StringSpan("12\0"
                                      "3",
                                      4),
                           &value));
  EXPECT_EQ(value, 12);
}

TEST(HexDigitToIntTest, Digits) {
  const char digits[] = "0123456789ABCDEFabcdef";
  // Upper- and lower-case letters map to the same 10 to 15.
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
    EXPECT_EQ(HexDigitToInt(digits[i]), values[i]) << digits[i];
  }
}

}  // namespace
}  // namespace base
