// Conversions between numbers and decimal text, and hexadecimal digits.

#ifndef BASE_STRINGS_NUMBER_CONVERSIONS_H_
#define BASE_STRINGS_NUMBER_CONVERSIONS_H_

#include <cstdint>
#include <string>

#include "base/strings/string_span.h"

namespace base {

// Decimal text of the value.
std::string IntToString(int32_t value);
std::string UintToString(uint32_t value);
std::string Int64ToString(int64_t value);

// The shortest text that reads back to the same double ("0.5", "1e+21");
// the empty string for a NaN or an infinity.
std::string DoubleToString(double value);

// Parses decimal `text` with an optional sign. Returns true only when all of
// `text` was a number within int32 range. `*output` is always written: the
// value parsed so far, saturated on overflow, or 0.
bool StringToInt(StringSpan text, int32_t* output);

// The value 0 to 15 of a hexadecimal digit. Any byte that is not 0-9 or A-F
// is taken as a-f, so callers check the digit first.
int HexDigitToInt(char digit);

}  // namespace base

#endif  // BASE_STRINGS_NUMBER_CONVERSIONS_H_
