/*
 * Encodes bytes three at a time into four alphabet characters, padding a short last group with
 * '='; Base64Encode is the returning form of the appending function.
 */
#include "base/strings/base64.h"

#include <cstdint>

namespace base {

std::string Base64Encode(const void* bytes, size_t count) {
  std::string text;
  Base64EncodeInto(bytes, count, &text);
  return text;
}

void Base64EncodeInto(const void* bytes, size_t count, std::string* output) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* data = static_cast<const uint8_t*>(bytes);
  // Reserves the padded length on top of existing text, e.g. 4 bytes need 8 characters.
  output->reserve(output->size() + (count + 2) / 3 * 4);
  for (size_t i = 0; i < count; i += 3) {
    const size_t left = count - i;
    // Missing bytes of the last group stay zero; e.g. 'f' (0x66) gives group 0x660000, indices 25
    // and 32, so "Zg==".
    uint32_t group = uint32_t{data[i]} << 16;
    if (left > 1) group |= uint32_t{data[i + 1]} << 8;
    if (left > 2) group |= data[i + 2];
    *output += kAlphabet[(group >> 18) & 0x3F];
    *output += kAlphabet[(group >> 12) & 0x3F];
    *output += left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    *output += left > 2 ? kAlphabet[group & 0x3F] : '=';
  }
}

}  // namespace base
