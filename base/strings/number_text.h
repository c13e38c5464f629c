// Decimal and hexadecimal number text of the host programs: strict
// parsing that reports what it read, upper-case hex encoding, and wide
// decimal text.

#ifndef BASE_STRINGS_NUMBER_TEXT_H_
#define BASE_STRINGS_NUMBER_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/strings/string_span.h"

namespace base {

// Reads an optional "+" and decimal digits. True only when that is all the
// text holds. Otherwise `output` keeps what was read: 0 for a "-", the value
// up to the first other character, 4294967295 on overflow. Leading
// whitespace is skipped but makes the result false.
bool StringToUint(StringSpan text, uint32_t* output);

// Reads an optional sign, an optional "0x" or "0X" and hexadecimal digits of
// either case. True only when that is all the text holds. Otherwise
// `output` keeps what was read, clamped to the int32 range on overflow.
// Leading whitespace is skipped but makes the result false.
bool HexStringToInt(StringSpan text, int32_t* output);

// Two upper-case hexadecimal digits per byte, high half first.
std::string HexEncode(const void* bytes, size_t count);

// Decimal text, with "-" for a negative value.
std::wstring IntToString16(int32_t value);
// Decimal text of a process id.
std::wstring IntToString16Pid(uint32_t value);

}  // namespace base

#endif  // BASE_STRINGS_NUMBER_TEXT_H_
