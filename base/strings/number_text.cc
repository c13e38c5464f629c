/*
 * Parses unsigned decimal and signed hexadecimal text into 32-bit integers, and writes hex and
 * wide decimal text. Both parsers let SkipWhitespace seed their validity flag and read a sign.
 * They then accumulate digits in a 64-bit value checked against the 32-bit range after every
 * digit, writing the output on each exit.
 */
#include "base/strings/number_text.h"

#include <cctype>
#include <iterator>
#include <limits>

namespace base {
namespace {

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// 0 to 15, or -1 for a byte that is no hexadecimal digit.
int HexDigitValue(char c) {
  if (IsDecimalDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Skips leading whitespace; false when there was any.
bool SkipWhitespace(StringSpan text, uint64_t* index) {
  const uint64_t start = *index;
  while (*index < text.size() && std::isspace(static_cast<unsigned char>(text[*index]))) ++*index;
  // True means nothing was skipped; callers start their validity flag from it.
  return *index == start;
}

}  // namespace

bool StringToUint(StringSpan text, uint32_t* output) {
  *output = 0;
  uint64_t i = 0;
  bool valid = SkipWhitespace(text, &i);
  // Checked before the "+" so "-0" is rejected with 0 even though its value is zero.
  if (i < text.size() && text[i] == '-') return false;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size() || !IsDecimalDigit(text[i])) return false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!IsDecimalDigit(text[i])) {
      valid = false;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after each digit, so the 64-bit sum stays below 4294967295 * 10 + 10 and never
    // wraps.
    if (value > std::numeric_limits<uint32_t>::max()) {
      *output = std::numeric_limits<uint32_t>::max();
      return false;
    }
  }
  *output = static_cast<uint32_t>(value);
  return valid;
}

bool HexStringToInt(StringSpan text, int32_t* output) {
  *output = 0;
  uint64_t i = 0;
  bool valid = SkipWhitespace(text, &i);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Skips "0x" only when a digit could follow; for "0x" alone the "0" is read as a digit and "x"
  // ends the parse, giving 0 and false.
  if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = HexDigitValue(text[i]);
    if (digit < 0) {
      valid = false;
      break;
    }
    // A negative value is built downward, so "-80000000" lands exactly on INT32_MIN without
    // passing through +2^31.
    value = negative ? value * 16 - digit : value * 16 + digit;
    if (value > std::numeric_limits<int32_t>::max()) {
      *output = std::numeric_limits<int32_t>::max();
      return false;
    }
    if (value < std::numeric_limits<int32_t>::min()) {
      *output = std::numeric_limits<int32_t>::min();
      return false;
    }
  }
  *output = static_cast<int32_t>(value);
  return valid;
}

std::string HexEncode(const void* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto* data = static_cast<const unsigned char*>(bytes);
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
  }
  return text;
}

std::wstring IntToString16(int32_t value) {
  // The magnitude of INT32_MIN does not fit an int32.
  const int64_t wide = value;
  // For INT32_MIN the 64-bit negation gives 2147483648, which fits the uint32 parameter.
  std::wstring text = IntToString16Pid(static_cast<uint32_t>(wide < 0 ? -wide : wide));
  if (value < 0) text.insert(0, 1, L'-');
  return text;
}

std::wstring IntToString16Pid(uint32_t value) {
  wchar_t buffer[10];
  size_t length = 0;
  do {
    buffer[length++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value != 0);
  // Digits were stored lowest first; reading them in reverse gives the usual order.
  return std::wstring(std::make_reverse_iterator(buffer + length),
                      std::make_reverse_iterator(buffer));
}

}  // namespace base
