// Conversion between UTF-8 (narrow) and UTF-16 (wide) text.
//
// Conversions never reject ill-formed input: each maximal ill-formed subpart
// of UTF-8, and each unpaired surrogate of UTF-16, becomes one U+FFFD. Where
// an operation returns a bool, it tells whether the input was well-formed.

#ifndef BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
#define BASE_STRINGS_UTF_STRING_CONVERSIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/strings/string_span.h"

namespace base {

// The UTF-16 form of UTF-8 `utf8`.
std::wstring Utf8ToWide(StringSpan utf8);

// Replaces `*output` with the UTF-16 form of the `length` bytes at `src`.
// Returns true when the whole input was well-formed UTF-8.
bool Utf8ToWide(const char* src, size_t length, std::wstring* output);

// The UTF-8 form of UTF-16 `wide`; unpaired surrogates become U+FFFD.
std::string WideToUtf8(WideSpan wide);

// The low byte of each unit. Only for text already known to be ASCII.
std::string WideToAscii(WideSpan wide);

// `WideToAscii(wide)` when `wide` is all ASCII, else the empty string.
std::string WideToAsciiIfAscii(WideSpan wide);

// Decodes the UTF-8 sequence that starts at `*index` in the `length` bytes at
// `src`. Afterwards `*index` is the position of the last byte consumed (at
// least the start byte). `*code_point` is -1 for an ill-formed sequence.
// Returns true when the value is a Unicode scalar value.
bool DecodeUtf8CodePoint(const char* src, uint64_t length, uint64_t* index, int32_t* code_point);

// Appends the 1 to 4 byte UTF-8 encoding of `code_point` (a scalar value) and
// returns the number of bytes appended.
size_t AppendUtf8CodePoint(uint32_t code_point, std::string* output);

}  // namespace base

#endif  // BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
