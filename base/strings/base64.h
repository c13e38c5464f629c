// Base64 text of binary data (RFC 4648 alphabet, "=" padding, no line
// breaks).

#ifndef BASE_STRINGS_BASE64_H_
#define BASE_STRINGS_BASE64_H_

#include <cstddef>
#include <string>

namespace base {

// 4 characters for every started group of 3 bytes.
std::string Base64Encode(const void* bytes, size_t count);
// Appends the encoding to `output`.
void Base64EncodeInto(const void* bytes, size_t count, std::string* output);

}  // namespace base

#endif  // BASE_STRINGS_BASE64_H_
