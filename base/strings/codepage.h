// Conversion of text in a named legacy code page (archive entry names) to
// UTF-16, through ICU's converters.

#ifndef BASE_STRINGS_CODEPAGE_H_
#define BASE_STRINGS_CODEPAGE_H_

#include <cstdint>
#include <string>

#include "base/strings/string_span.h"

namespace base {

// What happens to a byte sequence the code page cannot convert.
enum class CodepageConversionPolicy : uint32_t {
  // The conversion fails.
  kFail = 0,
  // The sequence is left out.
  kSkip = 1,
  // The sequence becomes one U+FFFD.
  kSubstitute = 2,
};

// Converts `bytes` from the code page `codepage_name` (any name or alias ICU
// knows, such as "UTF-8", "IBM437" or "Shift_JIS"). On failure, also for an
// unknown name, `output` is empty and the result false.
bool CodepageToWide(StringSpan bytes, const char* codepage_name, CodepageConversionPolicy policy,
                    std::wstring* output);

}  // namespace base

#endif  // BASE_STRINGS_CODEPAGE_H_
