// ASCII tests, case folding, prefix and suffix tests, trimming, whitespace
// squeezing and bounded C-string copies.

#ifndef BASE_STRINGS_STRING_UTIL_H_
#define BASE_STRINGS_STRING_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/strings/string_span.h"

namespace base {

// The six ASCII whitespace bytes: tab, line feed, vertical tab, form feed,
// carriage return and space.
inline constexpr char kWhitespaceAscii[] = "\t\n\v\f\r ";

// The Unicode whitespace code points of the Basic Multilingual Plane, as
// UTF-16 units.
inline constexpr wchar_t kWhitespaceWide[] =
    L"\u0009\u000A\u000B\u000C\u000D\u0020\u0085\u00A0\u1680\u2000\u2001\u2002"
    L"\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F"
    L"\u3000";

// True when every byte is below 0x80; true for empty text.
bool IsStringAscii(StringSpan text);
// True when every unit is below 0x80; true for empty text.
bool IsStringAscii(WideSpan text);

// `text` with A to Z lowered; every other byte copied.
std::string ToLowerAscii(StringSpan text);
// `text` with a to z raised; every other byte copied. Carried only by the
// host programs (the `base_lifthost` library).
std::string ToUpperAscii(StringSpan text);

// How `StartsWith` and `EndsWith` compare.
enum class CaseMode : int32_t {
  kExact = 0,
  // Folds A to Z to a to z on both sides; other bytes compare exactly.
  kAsciiCaseInsensitive = 1,
};

// True when `text` begins with `prefix`. A mode value outside `CaseMode`
// yields false.
bool StartsWith(StringSpan text, StringSpan prefix, CaseMode mode = CaseMode::kExact);
// True when `text` ends with `suffix`. A mode value outside `CaseMode`
// yields false.
bool EndsWith(StringSpan text, StringSpan suffix, CaseMode mode = CaseMode::kExact);

// Which ends a trim works on (a bit set).
enum TrimSides : int32_t {
  kTrimLeading = 1,
  kTrimTrailing = 2,
  kTrimAll = 3,
};

// `text` without Unicode whitespace at the chosen ends.
WideSpan TrimWhitespaceWide(WideSpan text, TrimSides sides);

// `text` without bytes of `set` at the chosen ends. Text made only of set
// members gives an empty span at the end of `text`.
StringSpan TrimCharsSpan(StringSpan text, StringSpan set, TrimSides sides);

// Removes leading and trailing ASCII whitespace and turns each inner run of
// it into one space. With `drop_line_break_runs`, a run that holds a carriage
// return or line feed is removed entirely.
std::string SqueezeWhitespaceAscii(StringSpan text, bool drop_line_break_runs);

// `*output` = `input` without every unit that occurs in `units`. Returns true
// when at least one unit was removed. `output` may point at `input`.
bool RemoveChars(const std::wstring& input, WideSpan units, std::wstring* output);

// Copies the NUL-terminated `src` into `dest` (`dest_size` characters),
// cutting it and NUL-terminating when it does not fit. Returns the length of
// `src`, so a result at or above `dest_size` means the copy was cut.
size_t CopyStringBounded(char* dest, const char* src, size_t dest_size);
size_t CopyStringBounded(wchar_t* dest, const wchar_t* src, size_t dest_size);

}  // namespace base

#endif  // BASE_STRINGS_STRING_UTIL_H_
