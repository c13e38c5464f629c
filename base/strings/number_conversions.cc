/*
 * Turns integers and doubles into decimal text and parses signed decimal text into an int32. The
 * integer overloads share one template that writes digits backwards into a stack buffer, and
 * DoubleToString goes through a single shared double-conversion converter. StringToInt tests for
 * overflow before each digit and writes its output on every exit.
 */
#include "base/strings/number_conversions.h"

#include <double-conversion/double-conversion.h>

#include <cctype>
#include <limits>
#include <type_traits>

namespace base {
namespace {

// Builds the digits from the least significant end over the unsigned
// magnitude, so the most negative value needs no special case.
template <typename Int>
std::string IntegerToString(Int value) {
  using Unsigned = std::make_unsigned_t<Int>;
  // Holds the 20 characters of "-9223372036854775808", the longest text the three instantiations
  // make.
  char buffer[24];
  char* const end = buffer + sizeof(buffer);
  char* p = end;
  const bool negative = value < 0;
  // For -2147483648 the cast gives 2147483648u, and subtracting that from 0 wraps back to
  // 2147483648u, the true magnitude.
  Unsigned magnitude = negative ? Unsigned{0} - static_cast<Unsigned>(value) : value;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  return std::string(p, end);
}

const double_conversion::DoubleToStringConverter& DoubleConverter() {
  // Built once on first use. The bounds -6 and 12 keep 1e11 and 0.000001 in plain decimal, while
  // 1e12 and 1e-7 switch to exponent form, which the sign flag writes as "1e+12".
  static const double_conversion::DoubleToStringConverter converter(
      double_conversion::DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN,
      /*infinity_symbol=*/nullptr, /*nan_symbol=*/nullptr, /*exponent_character=*/'e',
      /*decimal_in_shortest_low=*/-6, /*decimal_in_shortest_high=*/12,
      /*max_leading_padding_zeroes_in_precision_mode=*/0,
      /*max_trailing_padding_zeroes_in_precision_mode=*/0, /*min_exponent_width=*/0);
  return converter;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string IntToString(int32_t value) { return IntegerToString(value); }

std::string UintToString(uint32_t value) { return IntegerToString(value); }

std::string Int64ToString(int64_t value) { return IntegerToString(value); }

std::string DoubleToString(double value) {
  char buffer[32];
  double_conversion::StringBuilder builder(buffer, sizeof(buffer));
  // Non-finite values have no symbols here, so they write nothing.
  DoubleConverter().ToShortest(value, &builder);
  const int length = builder.position();
  return std::string(buffer, static_cast<size_t>(length));
}

bool StringToInt(StringSpan text, int32_t* output) {
  *output = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p == end) return false;

  // Leading whitespace is read past, but the text no longer counts as a
  // number.
  bool valid = true;
  while (p != end && std::isspace(static_cast<unsigned char>(*p))) {
    valid = false;
    ++p;
  }
  if (p == end) return false;

  const bool negative = *p == '-';
  if (negative || *p == '+') ++p;
  // A sign must be followed by a digit, so "-", "+" and "+-5" fail with 0.
  if (p == end || !IsDigit(*p)) return false;

  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  int32_t value = 0;
  for (; p != end; ++p) {
    if (!IsDigit(*p)) {
      *output = value;
      return false;
    }
    const int32_t digit = *p - '0';
    if (negative) {
      // Negative values build downward so INT32_MIN is reachable. kMin / 10 is -214748364 and
      // -(kMin % 10) is 8, so "-2147483649" fails at its final 9 and saturates.
      if (value < kMin / 10 || (value == kMin / 10 && digit > -(kMin % 10))) {
        *output = kMin;
        return false;
      }
      value = value * 10 - digit;
    } else {
      if (value > kMax / 10 || (value == kMax / 10 && digit > kMax % 10)) {
        *output = kMax;
        return false;
      }
      value = value * 10 + digit;
    }
  }
  *output = value;
  return valid;
}

int HexDigitToInt(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return digit - 'a' + 10;
}

}  // namespace base
