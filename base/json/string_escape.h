// Escaping of text for JSON string literals.

#ifndef BASE_JSON_STRING_ESCAPE_H_
#define BASE_JSON_STRING_ESCAPE_H_

#include <string>

#include "base/strings/string_span.h"

namespace base {

// Appends `text` to `output` as the body of a JSON string, between double
// quotes when `put_in_quotes` is set. Control characters, the quote, the
// backslash, "<" (so the text can sit inside an HTML script) and U+2028 and
// U+2029 (line breaks to JavaScript) are escaped. Each ill-formed UTF-8
// subpart becomes U+FFFD; the result is false when there was any.
bool EscapeJsonString(StringSpan text, bool put_in_quotes, std::string* output);

}  // namespace base

#endif  // BASE_JSON_STRING_ESCAPE_H_
