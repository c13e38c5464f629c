/*
 * Makes new tokens from 16 random bytes and prints a token as its two halves in fixed-width
 * hexadecimal.
 */
#include "base/random/random_token.h"

#include <cstring>

#include "base/random/random.h"
#include "base/strings/string_printf.h"

namespace base {

RandomToken RandomToken::Create() {
  uint8_t bytes[16];
  FillRandomBytes(bytes, sizeof(bytes));
  uint64_t high;
  uint64_t low;
  std::memcpy(&high, bytes, sizeof(high));
  std::memcpy(&low, bytes + 8, sizeof(low));
  return RandomToken(high, low);
}

std::string RandomToken::ToString() const {
  // Zero padding keeps the text at 32 digits for any value, so a high half of 1 prints as fifteen
  // zeros then 1.
  return FormatToString("%016llX%016llX", static_cast<unsigned long long>(high_),
                        static_cast<unsigned long long>(low_));
}

}  // namespace base
